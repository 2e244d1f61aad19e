#include "update/update.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/select.h"
#include "base/sys.h"
#include "crypto/sha256.h"
#include "net/url.h"
#include "protocol/quote.h"
#include "update/build_config.h"
#include "update/semver.h"

namespace tobrinel::update {
namespace {

using Json = nlohmann::json;

constexpr const char* kPendingName = "pending.json";
constexpr const char* kSetupPrefix = "TobrinelSetup-";
constexpr auto kCheckEvery = std::chrono::hours(24);
// The client of our own bounds every exchange, a whole download included.
constexpr auto kOwnRequestLimit = std::chrono::minutes(10);

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool HasDevPreRelease(const std::string& version) {
  auto v = ParseVersion(Canonical(version));
  if (!v) return false;
  return std::any_of(v->pre.begin(), v->pre.end(),
                     [](const std::string& id) { return id.find("dev") != std::string::npos; });
}

// A string member; a missing one reads as empty, any other type is an error.
Error ReadString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
  return Error();
}

std::optional<Json> ParseObject(std::string_view body, Error& err) {
  try {
    Json j = Json::parse(body);
    if (!j.is_object()) {
      err = Error("not a JSON object");
      return std::nullopt;
    }
    return j;
  } catch (const std::exception& e) {
    err = Error(JsonErrorText(e));
    return std::nullopt;
  }
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(ToPath(path), ec);
}

// Plain http reaches the feed only on this machine's own loopback address, where nobody on the
// way can change it (the local release feed of the tests); everything else must be https.
bool LoopbackHost(const net::Url& u) {
  const std::string host = u.Hostname();
  return host == "127.0.0.1" || host == "::1";
}

}  // namespace

std::string ExpectedSigner() { return kBuildSigner; }

std::string FeedURL(const std::string& env) {
  if (!env.empty()) return env;
  if (!std::string_view(kBuildExtraFeed).empty()) return kBuildExtraFeed;
  return std::string("https://") + kBuildUpdateHost + "/desktop/stable/latest.json";
}

Result<Feed> ParseFeed(std::string_view body) {
  Error err;
  auto j = ParseObject(body, err);
  if (!j) return Fail(Error::Wrap("feed", err));
  Feed f;
  for (auto [key, out] : {std::pair{"version", &f.version}, std::pair{"url", &f.url},
                          std::pair{"sha256", &f.sha256}}) {
    if (Error e = ReadString(*j, key, *out)) return Fail(Error::Wrap("feed", e));
  }
  if (auto it = j->find("size"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error("feed: \"size\" is not an integer"));
    // A negative or huge size is caught with the other limits before any download.
    f.size = it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX
                 ? INT64_MAX
                 : it->get<std::int64_t>();
  }
  return f;
}

Result<Pending> ParsePending(std::string_view body) {
  Error err;
  auto j = ParseObject(body, err);
  if (!j) return Fail(err);
  Pending p;
  for (auto [key, out] : {std::pair{"version", &p.version}, std::pair{"file", &p.file},
                          std::pair{"sha256", &p.sha256}}) {
    if (Error e = ReadString(*j, key, *out)) return Fail(e);
  }
  // The record names a file that will be run: only a plain name inside the update folder counts.
  if (p.file.empty() || p.file.find_first_of("/\\:") != std::string::npos || p.file == "." ||
      p.file == "..") {
    return Fail(Error("pending file name is not a plain name"));
  }
  return p;
}

Updater::Updater(Options o) : o_(std::move(o)) {
  if (!o_.http) {
    o_.http = net::NewHttpClient();
    request_limit_ = kOwnRequestLimit;
  }
  if (o_.signer.empty()) o_.signer = ExpectedSigner();
  if (o_.clock == nullptr) own_clock_ = std::make_unique<RealClock>();
  clock_ = o_.clock ? o_.clock : own_clock_.get();
}

Updater::~Updater() = default;

bool Updater::Enabled() const {
  return !Canonical(o_.current).empty() && !HasDevPreRelease(o_.current) && o_.installer &&
         !o_.dir.empty();
}

std::string Updater::path(const std::string& name) const { return JoinPath(o_.dir, name); }

Error Updater::checkFeedURL() const {
  auto u = net::ParseUrl(o_.feed_url);
  if (!u) return Error::Wrap("feed: url", u.error());
  if (u->scheme == "https" || (u->scheme == "http" && LoopbackHost(*u))) return Error();
  return Error("feed: " + protocol::Quote(u->Redacted()) + " is not https");
}

Result<Feed> Updater::feed(const Context& parent) {
  auto [ctx, cancel] =
      request_limit_.count() ? WithTimeout(parent, *clock_, request_limit_) : WithCancel(parent);
  ScopedCancel guard(cancel);
  net::Request req;
  req.url = o_.feed_url;
  auto res = o_.http->Do(ctx, req);
  if (!res) return Fail(res.error());
  if (res->status_code != 200) {
    res->Close();
    return Fail(Error("feed: HTTP " + std::to_string(res->status_code)));
  }
  // A feed is a few hundred bytes; more than the limit is cut and then fails to decode.
  std::string body;
  char buf[8192];
  while (body.size() < kMaxFeedBytes) {
    auto n = res->Read(buf, std::min(sizeof buf, kMaxFeedBytes - body.size()));
    if (!n) return Fail(Error::Wrap("feed", n.error()));
    if (*n == 0) break;
    body.append(buf, *n);
  }
  res->Close();
  auto f = ParseFeed(body);
  if (!f) return f;
  if (Canonical(f->version).empty()) {
    return Fail(Error("feed: version " + protocol::Quote(f->version) + " is not semver"));
  }
  return f;
}

Result<std::string> Updater::setupURL(const std::string& url) const {
  auto base = net::ParseUrl(o_.feed_url);
  if (!base) return Fail(base.error());
  auto ref = net::ParseUrl(url);
  if (!ref) return Fail(Error::Wrap("feed: url", ref.error()));
  net::Url resolved = base->Resolve(*ref);
  if (resolved.scheme != base->scheme || resolved.HostPort() != base->HostPort()) {
    return Fail(Error("feed: setup url " + protocol::Quote(resolved.Redacted()) + " is not on " +
                      base->HostPort()));
  }
  return resolved.String();
}

Result<std::string> Updater::download(const Context& parent, const std::string& url,
                                      const std::string& file, std::uint64_t size) {
  auto [ctx, cancel] =
      request_limit_.count() ? WithTimeout(parent, *clock_, request_limit_) : WithCancel(parent);
  ScopedCancel guard(cancel);
  net::Request req;
  req.url = url;
  auto res = o_.http->Do(ctx, req);
  if (!res) return Fail(res.error());
  if (res->status_code != 200) {
    res->Close();
    return Fail(Error("download: HTTP " + std::to_string(res->status_code)));
  }
  const std::string part = file + ".part";
  auto copy = [&]() -> Result<std::string> {
    std::ofstream out(ToPath(part), std::ios::binary | std::ios::trunc);
    if (!out) return Fail(Error("download: create " + part));
    std::error_code ec;
    std::filesystem::permissions(
        ToPath(part), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    // Hashed as it is written, and never more than one byte past the announced size: a server
    // that sends more cannot fill the disk, and the extra byte tells that it tried.
    crypto::Sha256 h;
    std::uint64_t copied = 0;
    std::vector<char> buf(256 * 1024);
    while (copied <= size) {
      const std::uint64_t room = size + 1 - copied;
      auto n = res->Read(buf.data(),
                         static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), room)));
      if (!n) return Fail(Error::Wrap("download", n.error()));
      if (*n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(*n));
      if (!out) return Fail(Error("download: write " + part));
      h.Update(buf.data(), *n);
      copied += *n;
    }
    out.flush();
    out.close();
    if (!out) return Fail(Error("download: close " + part));
    if (copied != size) {
      return Fail(Error("download: " + std::to_string(copied) + " bytes, feed says " +
                        std::to_string(size)));
    }
    return h.FinalHex();
  };
  auto digest = copy();
  res->Close();
  if (!digest) {
    RemoveQuietly(part);
    return digest;
  }
  if (Error e = sys::Rename(part, file)) {
    RemoveQuietly(part);
    return Fail(Error::Wrap("download", e));
  }
  return digest;
}

Error Updater::verifyDigest(const std::string& file, const std::string& got,
                            const std::string& want, const std::string& version) {
  if (Lower(got) != Lower(want)) {
    return Error("sha256 " + got + ", feed says " + Lower(want));
  }
  if (Error e = o_.installer->Verify(file, o_.signer)) return e;
  // The version the feed promised must be the one the signed installer carries: an installer
  // that leaves another version behind would make the next start find the update still pending.
  auto own = o_.installer->FileVersion(file);
  if (!own) return own.error();
  auto got_v = ParseVersion(*own);
  auto want_v = ParseVersion(version);
  if (!got_v || !want_v || Compare(*got_v, *want_v) != 0) {
    return Error("installer: version " + protocol::Quote(*own) + ", feed says " +
                 protocol::Quote(version));
  }
  return Error();
}

Error Updater::check(const Context& ctx, const std::string& file, const std::string& sha256,
                     const std::string& version) {
  auto d = crypto::HashFile(ctx, file);
  if (!d) return d.error();
  return verifyDigest(file, d->hex, sha256, version);
}

std::optional<Pending> Updater::readPending() {
  auto body = ReadFileCapped(path(kPendingName), kMaxFeedBytes);
  if (!body) {
    if (!Is(body.error(), ErrNotExist())) {
      o_.log.Warn("reading the pending update failed", {{"err", body.error()}});
    }
    return std::nullopt;
  }
  auto p = ParsePending(*body);
  if (!p) {
    o_.log.Warn("pending update unreadable; removed");
    clear();
    return std::nullopt;
  }
  return *p;
}

Error Updater::writePending(const Pending& p) {
  Json j = Json::object();
  j["version"] = p.version;
  j["file"] = p.file;
  j["sha256"] = p.sha256;
  return WriteFileAtomic(path(kPendingName), j.dump());
}

void Updater::clear() {
  std::error_code ec;
  std::filesystem::directory_iterator it(ToPath(o_.dir), ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = FromPath(entry.path().filename());
    if (name == kPendingName || name.rfind(kSetupPrefix, 0) == 0) {
      std::error_code rm;
      std::filesystem::remove(entry.path(), rm);
    }
  }
}

Result<std::string> Updater::Check(const Context& ctx) {
  if (!Enabled()) return std::string();
  if (Error e = checkFeedURL()) return Fail(e);
  auto f = feed(ctx);
  if (!f) return Fail(f.error());
  if (!Newer(o_.current, f->version)) {
    auto cur = ParseVersion(Canonical(o_.current));
    auto offered = ParseVersion(Canonical(f->version));
    if (cur && offered && Compare(*offered, *cur) < 0) {
      o_.log.Info("feed offers an older version; ignored",
                  {{"feed", f->version}, {"current", o_.current}});
    }
    return std::string();
  }
  if (auto p = readPending(); p && p->version == f->version) {
    if (!check(ctx, path(p->file), p->sha256, p->version)) return f->version;
  }
  auto url = setupURL(f->url);
  if (!url) return Fail(url.error());
  if (f->size < 1 || static_cast<std::uint64_t>(f->size) > kMaxSetupSize ||
      f->sha256.size() != 64) {
    return Fail(Error("feed: bad size or hash for " + f->version));
  }
  if (Error e = MkdirAll(o_.dir)) return Fail(e);
  const std::string name = kSetupPrefix + Canonical(f->version).substr(1) + ".exe";
  const std::string file = path(name);
  auto digest = download(ctx, *url, file, static_cast<std::uint64_t>(f->size));
  if (!digest) return Fail(digest.error());
  if (Error e = verifyDigest(file, *digest, f->sha256, f->version)) {
    RemoveQuietly(file);
    o_.log.Warn("downloaded update refused", {{"version", f->version}, {"err", e}});
    return Fail(e);
  }
  if (Error e = writePending({f->version, name, Lower(f->sha256)})) return Fail(e);
  return f->version;
}

void Updater::Run(const Context& ctx) {
  if (!Enabled()) return;
  for (;;) {
    auto v = Check(ctx);
    if (!v) {
      if (!ctx.Canceled()) o_.log.Warn("update check failed", {{"err", v.error()}});
    } else if (!v->empty()) {
      o_.log.Info("update ready for the next start", {{"version", *v}});
    }
    auto timer = clock_->NewTimer(kCheckEvery);
    if (Select(ctx, {On(timer->Done())}) < 0) {
      timer->Stop();
      return;
    }
  }
}

bool Updater::ApplyPending() {
  if (!Enabled()) return false;
  auto p = readPending();
  if (!p) {
    // Installers without a record are left over: from an update that was started (its record
    // goes first) or from a download whose record was never written.
    clear();
    return false;
  }
  if (!Newer(o_.current, p->version)) {
    o_.log.Info("update applied or outdated; cleaning up",
                {{"version", p->version}, {"current", o_.current}});
    clear();
    return false;
  }
  const std::string file = path(p->file);
  // Checked and started as one file: held so that nobody can change, replace or rename it between
  // the checks and the start.
  std::unique_ptr<sys::FileHold> held;
  Error refused;
  if (auto h = sys::HoldFile(file); !h) {
    refused = h.error();
  } else {
    held = std::move(*h);
    refused = check(Context(), file, p->sha256, p->version);
  }
  if (refused) {
    held.reset();  // the folder is cleared next
    o_.log.Warn("pending update refused", {{"version", p->version}, {"err", refused}});
    clear();
    return false;
  }
  // The record goes before the installer starts, so that an installation that does not end in
  // the promised version cannot make every later start run the installer again.
  std::error_code ec;
  std::filesystem::remove(ToPath(path(kPendingName)), ec);
  if (ec) {
    o_.log.Warn("starting the update failed; keeping this version",
                {{"version", p->version},
                 {"err", Error("remove " + path(kPendingName) + ": " + ec.message())}});
    return false;
  }
  if (Error e = o_.installer->Start(file, InstallerArgs())) {
    o_.log.Warn("starting the update failed; keeping this version",
                {{"version", p->version}, {"err", e}});
    // Pending again, as before the attempt: the next start tries once more.
    if (Error w = writePending(*p)) {
      o_.log.Warn("restoring the pending update failed", {{"err", w}});
    }
    return false;
  }
  o_.log.Info("update started", {{"from", o_.current}, {"to", p->version}});
  return true;
}

}  // namespace tobrinel::update
