// Self-update: once a day the updater reads a small JSON release feed; when it names a newer
// version, the installer is downloaded into the update folder, its size, SHA-256 and code
// signature are checked, and it is recorded as pending. Nothing is installed while the agent runs:
// at the next start ApplyPending checks the installer again and starts it, and the process ends so
// that the installer can replace it.
//
// Files in the update folder: "pending.json" (with "pending.json.tmp" while it is written), the
// installers "TobrinelSetup-<version>.exe" and their partial downloads with ".part" appended.
// Only the updater touches the folder: ApplyPending runs once at start, before anything else, and
// Run in one task of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http.h"
#include "platform/platform.h"

namespace tobrinel::update {

// The installer's arguments: silent, no questions, no restart, and our own flag that makes it
// wait for this process, replace the files and start the new agent.
inline const std::vector<std::string>& InstallerArgs() {
  static const std::vector<std::string> args{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                             "/TOBRINELUPDATE"};
  return args;
}

// Limits on what a feed may announce.
inline constexpr std::uint64_t kMaxSetupSize = 400ull << 20;
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;

// The organisation that signs our installers (a build setting).
std::string ExpectedSigner();

// The feed to read: `env` (TOBRINEL_UPDATE_FEED) when not empty, else the build's extra feed
// setting when not empty, else the stable channel's feed on the build's update host.
std::string FeedURL(const std::string& env);

struct Options {
  std::string feed_url;  // see FeedURL
  std::string current;   // the running version
  std::string dir;       // the update folder (data directory + "updates")
  // For feed and downloads; none means a client of our own whose every exchange is limited to ten
  // minutes.
  std::shared_ptr<net::HttpClient> http;
  // Verify and Start; without it updating is off.
  std::shared_ptr<platform::Installer> installer;
  log::Logger log;
  Clock* clock = nullptr;  // for the daily check; the wall clock when null
  std::string signer;      // empty: ExpectedSigner()
};

// The feed document.
struct Feed {
  std::string version;  // as the feed wrote it
  std::string url;      // absolute or relative to the feed's URL
  std::string sha256;
  std::int64_t size = 0;
};

// Decodes a feed document; "feed: ..." errors for anything that is not one.
Result<Feed> ParseFeed(std::string_view body);

// The pending record.
struct Pending {
  std::string version;
  std::string file;  // a name inside the update folder
  std::string sha256;
};

// Decodes a pending record; fails when it is not JSON of that shape or "file" is not a plain name.
Result<Pending> ParsePending(std::string_view body);

class Updater {
 public:
  explicit Updater(Options o);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A release build (no "dev" pre-release) with an installer backend and an update folder.
  bool Enabled() const;
  // At start: starts a pending installer that passes its checks again. True when it was started:
  // the caller must then end the process.
  bool ApplyPending();
  // The daily check until ctx ends.
  void Run(const Context& ctx);
  // One check: the version ready for the next start, or "" when there is none.
  Result<std::string> Check(const Context& ctx);

 private:
  Result<Feed> feed(const Context& ctx);
  Result<std::string> setupURL(const std::string& url) const;
  // Downloads at most size bytes to path (by way of path + ".part"); the hex SHA-256 of the file.
  Result<std::string> download(const Context& ctx, const std::string& url, const std::string& path,
                               std::uint64_t size);
  // The feed is read over https only (plain http only on the loopback address).
  Error checkFeedURL() const;
  // The installer's SHA-256, its signature and its own version against what the feed promised.
  Error check(const Context& ctx, const std::string& path, const std::string& sha256,
              const std::string& version);
  Error verifyDigest(const std::string& path, const std::string& got, const std::string& want,
                     const std::string& version);
  std::optional<Pending> readPending();
  Error writePending(const Pending& p);
  void clear();
  std::string path(const std::string& name) const;

  Options o_;
  Duration request_limit_{};  // zero: the caller's client, bounded by the caller's contexts
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_ = nullptr;
};

}  // namespace tobrinel::update
