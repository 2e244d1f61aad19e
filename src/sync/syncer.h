// The folder syncer: keeps the folders the user chose ("scopes") mirrored to the service. It does
// not copy anything itself: a scan walks a scope, compares what it finds with an index of what
// was already reported, and turns the differences into outbox items: an upload for each new or
// changed file, a message for each move, deletion and file skipped as too large.
//
// The index ("sync_files"), the files reported as too large ("sync_skipped") and the last known
// root of each scope ("sync_scopes") live in the outbox database. Every index change is written in
// the same transaction as the outbox item that reports it, so the index never runs ahead of or
// behind what will be sent, and finding the same change twice queues it once. Every item's
// idempotency key names the change (path, content hash, time) and carries a number of its own from
// a counter kept in the same transactions ("sync_counter"): a file can come back to a state it
// had before (restored with its old time, renamed back and forth), and that is a new event.
//
// A file counts as on the server once the upload that brought it is done (or it was moved there):
// while its upload is pending, a move of it is sent as an upload of the new path, and when its
// upload fails for good the index forgets it, so that the next scan queues it again.
//
// Thread-safety: all methods may be called from any thread. Scans run one at a time; a second
// one waits for the first (or for its own context to end).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/schemas.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "outbox/outbox.h"
#include "sync/chosen_folders.h"
#include "sync/filter.h"
#include "sync/fs.h"
#include "sync/watch.h"
#include "upload/upload.h"

namespace tobrinel::sync {

// "sync: scope root unavailable": the scope's folder is missing or not a folder (an unplugged
// drive), or the walk of it failed. Nothing in the index is changed by such a scan.
const Error& ErrRootUnavailable();

// "sync: scope refused": the scope's folder is not one the sync may read (see Syncer::Admit).
// The error's RefusedDetail says why.
const Error& ErrScopeRefused();
struct RefusedDetail : ErrorDetail {
  explicit RefusedDetail(std::string r) : reason(std::move(r)) {}
  // "relative", "network", "device", "invalid", "data_dir" or "not_chosen".
  std::string reason;
};

// A scope of the configuration that the sync refused, and why (a RefusedDetail reason).
struct RefusedScope {
  std::string id;
  std::string path;
  std::string reason;
  bool operator==(const RefusedScope&) const = default;
};

// How the sync loop watches the scopes. Zero fields take the defaults.
struct WatchOptions {
  Duration quiet{};      // quiet time before a targeted scan; default 2 s
  Duration max_delay{};  // longest a burst puts off its scan; default 30 s
  int max_dirs = 0;      // folders watched in all; default 20000
  bool disabled = false;
};

// The counters of one scan.
struct Stats {
  Duration took{};
  std::int64_t files = 0;      // files accepted by the filter
  std::int64_t hashed = 0;     // files read through SHA-256
  std::int64_t changed = 0;    // uploads queued
  std::int64_t moved = 0;      // moves reported
  std::int64_t deleted = 0;    // deletions reported
  std::int64_t skipped = 0;    // files left for the next scan (unreadable, locked, changing)
  std::int64_t settling = 0;   // of those, files changed too recently to be read yet
  std::int64_t too_large = 0;  // files reported as too large
  std::int64_t unchanged = 0;
};

struct Deps {
  outbox::Outbox* outbox = nullptr;      // required
  upload::Uploader* uploader = nullptr;  // builds upload items; the plain upload::Prepare if null
  log::Logger log;                       // default: discards
  Clock* clock = nullptr;                // default: the wall clock
  std::function<void()> on_change;       // called when Snapshot() changes; no locks held
  int batch_size = 0;                    // operations per transaction; default 1000
  // A file changed less than this long ago (by its modification time) is still being written,
  // as far as the scan can tell: it is not read yet, and the sync loop scans it again once this
  // time has passed. A file that keeps growing is so uploaded once, when it stops. Default 2 s.
  Duration settle{};
  WatchOptions watch;
  FileSystem* fs = nullptr;  // default: the OS's
  // The folders the person at this PC chose: a scope is synced only when its folder is one of
  // them or lies below one. Without it no scope is synced.
  ChosenFolders* chosen = nullptr;
  // The agent's data directory (its keys, its database, its logs): never synced, and left out of
  // the walk when a chosen folder holds it.
  std::string data_dir;
  // Makes the file-system watcher of the sync loop; default: NewFsWatcher.
  std::function<Result<std::unique_ptr<FsWatcher>>(FsWatcher::EventFunc, FsWatcher::ErrorFunc)>
      new_watcher;
};

// The current sync configuration; nullopt means no scopes.
using ConfigFunc = std::function<std::optional<api::SyncConfig>()>;

class Syncer {
 public:
  // Creates its tables when missing and brings those of an older version up to date: "sync:
  // schema: <cause>" on failure.
  static Result<std::unique_ptr<Syncer>> New(Deps deps);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // A full scan of every scope in order, then removal of the data of scopes not in the list (an
  // empty list empties all three tables), then the status. A cancelled run stops early and
  // changes neither the tables of other scopes nor the status.
  void ScanAll(const Context& ctx, const std::vector<api::SyncScope>& scopes);
  // ScanPaths of the whole scope.
  Result<Stats> ScanScope(const Context& ctx, const api::SyncScope& scope);
  // One scan of the scope, limited to `paths` (relative, "/"-separated; "" or "." is the whole
  // scope) when given. Only indexed files at or below those paths can be reported deleted.
  Result<Stats> ScanPaths(const Context& ctx, const api::SyncScope& scope,
                          const std::optional<std::vector<std::string>>& paths);

  // The sync loop, until `ctx` ends (then it returns the context's error). It runs a full scan
  // of the configured scopes (ScanAll) at once, after every `trigger` (the configuration
  // changed) or change of the chosen folders, and every interval (900 s unless the
  // configuration asks for 60 s or more, at most a day); between them it watches the scope
  // folders and scans the changed paths once they have been quiet for `quiet`, but never later
  // than `max_delay` after the first change of a burst. Where watching is impossible or events
  // were lost, whole scopes are scanned instead. Scopes that Admit refuses are left out: each is
  // logged once ("sync: scope refused") and listed in Snapshot().refused.
  Error Run(const Context& ctx, const ConfigFunc& config, Signal& trigger);

  struct Status {
    bool scanning = false;
    Time last_scan{};  // end of the last full scan of all scopes; zero before the first
    bool last_ok = false;
    std::vector<RefusedScope> refused;  // the configured scopes the sync loop refuses
  };
  Status Snapshot();
  bool Scanning() const { return scanning_.load(std::memory_order_acquire); }

  // Whether the scope's folder may be synced, and where it is. Refused (ErrScopeRefused, with a
  // RefusedDetail): a relative, network or device path as the configuration or the OS writes
  // it; a folder that is, or lies in, the agent's data directory; a folder that is not one of
  // the chosen folders and does not lie below one. Links are resolved for the comparison: the
  // folder must lie in a chosen one both as written and where it really leads, and neither form
  // may lie in the data directory. Another error when the OS cannot make the path absolute.
  struct Admission {
    std::string root;  // the absolute path the walk starts from
    // The data directory relative to the root ("/"-separated), when the root holds it: the
    // walk and the watcher keep out of these.
    std::vector<std::string> private_dirs;
  };
  Result<Admission> Admit(const api::SyncScope& scope);

  // "sync: scan done" with the counters, at info level.
  void LogStats(std::string_view kind, const std::string& scope, const Stats& s);

  const Deps& deps() const { return d_; }
  FileSystem& fs() { return *fs_; }

 private:
  struct Scan;
  class Watcher;
  explicit Syncer(Deps d);
  Result<Stats> scan(const Context& ctx, const api::SyncScope& scope,
                     const std::optional<std::vector<std::string>>& paths);
  void changed();
  // The paths per scope that scans left to settle since the last call.
  std::map<std::string, std::vector<std::string>> takeSettling();
  // Logs the scopes refused now that were not refused before, and keeps the list for Snapshot.
  void setRefused(std::vector<RefusedScope> refused);

  Deps d_;
  std::unique_ptr<RealClock> own_clock_;
  std::unique_ptr<FileSystem> own_fs_;
  FileSystem* fs_ = nullptr;
  // One scan at a time: the token is there while no scan runs.
  Signal idle_;
  std::atomic<bool> scanning_{false};
  std::mutex last_mu_;
  Time last_scan_{};                                          // guarded by last_mu_
  bool last_ok_ = false;                                      // guarded by last_mu_
  std::vector<RefusedScope> refused_;                         // guarded by last_mu_
  std::map<std::string, std::vector<std::string>> settling_;  // guarded by last_mu_
};

// The first 12 hex digits of the SHA-256 of a relative path: how keys name a path without
// carrying it.
std::string ShortHash(std::string_view rel);
// The sorted paths with duplicates and paths below others removed; a "" or "." makes it ".".
std::vector<std::string> DedupePaths(std::vector<std::string> paths);

}  // namespace tobrinel::sync
