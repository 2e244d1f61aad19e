// The sync loop: full scans at start, after every configuration change and periodically; in
// between, the scope folders are watched and the changed paths scanned once they have been quiet
// for a while.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/select.h"
#include "sync/syncer.h"
#include "sync/watch.h"

namespace tobrinel::sync {

const Error& ErrWatchLimit() {
  static const Error e("watch limit reached");
  return e;
}

namespace {

constexpr Duration kDefaultQuiet = std::chrono::seconds(2);
constexpr Duration kDefaultMaxDelay = std::chrono::seconds(30);
constexpr int kDefaultMaxDirs = 20000;
constexpr Duration kDefaultInterval = std::chrono::seconds(900);
constexpr std::int64_t kMinIntervalSeconds = 60;
// A longer interval is cut to a day: the watcher finds most changes, the full scan is the safety
// net, and a number of seconds near the top of the range would wrap around as nanoseconds.
constexpr std::int64_t kMaxIntervalSeconds = 86400;

bool SameScopes(const std::vector<api::SyncScope>& a, const std::vector<api::SyncScope>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.id != y.id || x.path != y.path || x.include != y.include || x.exclude != y.exclude ||
        x.max_file_size != y.max_file_size) {
      return false;
    }
  }
  return true;
}

// A one-shot timer on the clock whose firing is a Signal of its own: re-arming makes a new
// signal, so a firing of the old timer that raced with the re-arming is never taken.
class Alarm {
 public:
  ~Alarm() { Stop(); }
  void Arm(Clock& clock, Duration d) {
    Stop();
    auto sig = std::make_shared<Signal>();
    sig_ = sig;
    timer_ = clock.AfterFunc(d, [sig] { sig->Notify(); });
  }
  // Disarms; true when the timer had already fired (or was firing), whose firing is dropped.
  bool Stop() {
    bool fired = timer_ && !timer_->Stop();
    timer_.reset();
    sig_.reset();
    return fired;
  }
  bool armed() const { return sig_ != nullptr; }
  Signal& signal() { return *sig_; }

 private:
  std::shared_ptr<Signal> sig_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace

// Watches the folders of a list of scopes and collects, per scope, the relative paths that
// changed, or the mark that the whole scope needs a scan (events were lost).
class Syncer::Watcher {
 public:
  struct Changes {
    std::map<std::string, std::vector<std::string>> dirty;
    std::set<std::string> overflow;
  };

  Watcher(Syncer& s, WatchOptions opts) : s_(s), opts_(opts) {}
  ~Watcher() { Close(); }

  Error Start(const std::vector<api::SyncScope>& scopes) {
    auto fw = s_.d_.new_watcher([this](const FsEvent& e) { handle(e); },
                                [this](const Error& e) { failed(e); });
    if (!fw) return fw.error();
    fw_ = std::move(*fw);
    {
      // handle() keeps pointers into the list while Start still appends to it.
      std::lock_guard<std::mutex> l(mu_);
      scopes_.reserve(scopes.size());
    }
    for (const auto& scope : scopes) {
      auto admitted = s_.Admit(scope);
      if (!admitted) continue;
      Scope ws{scope.id, admitted->root, ScopeFilter(scope), admitted->private_dirs};
      {
        std::lock_guard<std::mutex> l(mu_);
        scopes_.push_back(ws);
      }
      if (Error e = addTree(ws, ws.root, "")) {
        s_.d_.log.Warn("sync: cannot watch scope",
                       {{"scope", scope.id}, {"path", scope.path}, {"err", e}});
      }
    }
    return Error();
  }

  Signal& signal() { return signal_; }

  Changes TakeDirty() {
    std::lock_guard<std::mutex> l(mu_);
    Changes c;
    for (auto& [id, paths] : dirty_) c.dirty[id].assign(paths.begin(), paths.end());
    c.overflow = std::move(overflow_);
    dirty_.clear();
    overflow_.clear();
    return c;
  }

  void Close() {
    if (fw_) fw_->Close();
  }

 private:
  struct Scope {
    std::string id;
    std::string root;
    Filter filter;
    std::vector<std::string> private_dirs;  // the agent's own data below the root

    bool Private(std::string_view rel) const {
      for (const auto& p : private_dirs) {
        if (RelWithin(rel, p)) return true;
      }
      return false;
    }
  };

  // Adds the folders from `start` down, as far as MaxDirs allows. A backend that watches whole
  // trees needs the start folder only.
  Error addTree(const Scope& ws, const std::string& start, const std::string& start_rel) {
    auto dir = s_.fs_->OpenDir(start);
    if (!dir) return dir.error();
    bool full = false;
    addDir(ws, **dir, start, start_rel, full);
    return Error();
  }

  void addDir(const Scope& ws, Dir& dir, const std::string& abs, const std::string& rel,
              bool& full) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (dirs_ >= opts_.max_dirs) {
        if (!full) {
          s_.d_.log.Warn("sync: too many folders to watch; relying on periodic scans",
                         {{"limit", opts_.max_dirs}});
        }
        full = true;
        return;
      }
    }
    if (Error e = fw_->Add(abs)) {
      s_.d_.log.Warn("sync: watch folder", {{"path", abs}, {"err", e}});
      if (Is(e, ErrWatchLimit())) markOverflow(ws.id);
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      ++dirs_;
    }
    if (fw_->Recursive()) return;
    auto list = dir.List();
    if (!list) return;
    for (const auto& e : *list) {
      if (full) return;
      if (e.err || e.info.type != EntryType::Dir) continue;
      std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      if (ws.filter.SkipDir(child_rel) || ws.Private(child_rel)) continue;
      auto sub = dir.Open(e.name);
      if (!sub) continue;
      addDir(ws, **sub, s_.fs_->Join(abs, e.name), child_rel, full);
    }
  }

  void markOverflow(const std::string& id) {
    {
      std::lock_guard<std::mutex> l(mu_);
      overflow_.insert(id);
    }
    signal_.Notify();
  }

  void failed(const Error& e) {
    s_.d_.log.Warn("sync: watcher error; rescanning scopes", {{"err", e}});
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& ws : scopes_) overflow_.insert(ws.id);
    }
    signal_.Notify();
  }

  // The scope whose root holds `path`, and the path relative to it ("" for the root itself).
  const Scope* find(const std::string& path, std::string& rel) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& ws : scopes_) {
      if (path == ws.root) {
        rel.clear();
        return &ws;
      }
      std::string_view root = ws.root;
      while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
      if (path.size() > root.size() + 1 && path.starts_with(root) &&
          (path[root.size()] == '/' || path[root.size()] == '\\')) {
        rel = path.substr(root.size() + 1);
        for (char& c : rel) {
          if (c == '\\') c = '/';
        }
        return &ws;
      }
    }
    return nullptr;
  }

  void handle(const FsEvent& e) {
    if (e.ops == kFsAttrib && !e.overflow) return;
    std::string rel;
    const Scope* ws = find(e.path, rel);
    if (!ws) return;
    if (rel.empty() || e.overflow) {
      markOverflow(ws->id);
      return;
    }
    if (ws->filter.Excluded(rel) || ws->Private(rel)) return;
    if ((e.ops & kFsCreate) && !fw_->Recursive()) {
      auto info = s_.fs_->Stat(e.path, false);
      if (info && info->type == EntryType::Dir && !ws->filter.SkipDir(rel)) {
        (void)addTree(*ws, e.path, rel);
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      dirty_[ws->id].insert(rel);
    }
    signal_.Notify();
  }

  Syncer& s_;
  const WatchOptions opts_;
  std::unique_ptr<FsWatcher> fw_;
  Signal signal_;
  std::mutex mu_;
  std::vector<Scope> scopes_;                           // guarded by mu_; fixed after Start
  int dirs_ = 0;                                        // guarded by mu_
  std::map<std::string, std::set<std::string>> dirty_;  // guarded by mu_
  std::set<std::string> overflow_;                      // guarded by mu_
};

Error Syncer::Run(const Context& ctx, const ConfigFunc& config, Signal& trigger) {
  WatchOptions opts = d_.watch;
  if (opts.quiet <= Duration::zero()) opts.quiet = kDefaultQuiet;
  if (opts.max_delay <= Duration::zero()) opts.max_delay = kDefaultMaxDelay;
  if (opts.max_dirs <= 0) opts.max_dirs = kDefaultMaxDirs;
  Clock& clock = *d_.clock;

  std::vector<api::SyncScope> scopes;
  Duration interval = kDefaultInterval;
  std::unique_ptr<Watcher> watcher;
  Alarm full, quiet, settle;
  // Paths per scope that scans left to settle: scanned again when `settle` fires.
  std::map<std::string, std::set<std::string>> settling;
  auto keepSettling = [&] {
    for (auto& [id, paths] : takeSettling()) settling[id].insert(paths.begin(), paths.end());
    if (!settling.empty() && !settle.armed()) settle.Arm(clock, d_.settle);
  };
  Time burst_start{};

  auto apply = [&] {
    auto cfg = config();
    interval = kDefaultInterval;
    if (cfg && cfg->scan_interval_seconds && *cfg->scan_interval_seconds >= kMinIntervalSeconds) {
      interval = std::chrono::seconds(std::min(*cfg->scan_interval_seconds, kMaxIntervalSeconds));
    }
    std::vector<api::SyncScope> next;
    std::vector<RefusedScope> refused;
    for (const auto& scope : cfg ? cfg->scopes : std::vector<api::SyncScope>{}) {
      auto admitted = Admit(scope);
      // Another failure (a path the OS cannot make absolute) is the scan's to report.
      const auto* why = admitted ? nullptr : As<RefusedDetail>(admitted.error());
      if (why) {
        refused.push_back(RefusedScope{scope.id, scope.path, why->reason});
      } else {
        next.push_back(scope);
      }
    }
    setRefused(std::move(refused));
    if (watcher && SameScopes(next, scopes)) return;
    watcher.reset();
    scopes = std::move(next);
    if (scopes.empty() || opts.disabled) return;
    auto w = std::make_unique<Watcher>(*this, opts);
    if (Error e = w->Start(scopes)) {
      d_.log.Warn("sync: file watching unavailable; periodic scans only", {{"err", e}});
      return;
    }
    watcher = std::move(w);
  };

  // The scans of what the watcher collected: whole scopes where events were lost, else only the
  // changed paths.
  auto targeted = [&] {
    Watcher::Changes c = watcher ? watcher->TakeDirty() : Watcher::Changes{};
    if (!settle.armed()) {
      for (auto& [id, paths] : std::exchange(settling, {})) {
        auto& dirty = c.dirty[id];
        dirty.insert(dirty.end(), paths.begin(), paths.end());
      }
    }
    for (const auto& scope : scopes) {
      Result<Stats> st;
      if (c.overflow.count(scope.id)) {
        st = ScanPaths(ctx, scope, std::nullopt);
      } else if (auto it = c.dirty.find(scope.id); it != c.dirty.end()) {
        st = ScanPaths(ctx, scope, it->second);
      } else {
        continue;
      }
      if (!st) {
        if (ctx.Canceled()) break;
        d_.log.Warn("sync: targeted scan failed", {{"scope", scope.id}, {"err", st.error()}});
        continue;
      }
      LogStats("events", scope.id, *st);
    }
    keepSettling();
  };

  // The first application reads the chosen folders as they are: changes made before it are in.
  if (d_.chosen) (void)d_.chosen->Changed().TryTake();
  apply();
  full.Arm(clock, Duration::zero());
  for (;;) {
    enum { kQuiet, kSettle, kWatch, kFull, kTrigger };
    std::vector<Case> cases;
    std::vector<int> which;
    if (quiet.armed()) cases.push_back(On(quiet.signal())), which.push_back(kQuiet);
    if (settle.armed()) cases.push_back(On(settle.signal())), which.push_back(kSettle);
    if (watcher) cases.push_back(On(watcher->signal())), which.push_back(kWatch);
    cases.push_back(On(full.signal())), which.push_back(kFull);
    cases.push_back(On(trigger)), which.push_back(kTrigger);
    // The user chose or dropped a folder: as good as a new configuration.
    if (d_.chosen) cases.push_back(On(d_.chosen->Changed())), which.push_back(kTrigger);
    int got = Select(ctx, cases);
    if (got < 0) break;
    switch (which[static_cast<std::size_t>(got)]) {
      case kQuiet:
        quiet.Stop();
        targeted();
        break;
      case kSettle:
        settle.Stop();
        targeted();
        break;
      case kWatch: {
        bool in_burst = quiet.armed();
        // A quiet timer that fired while this change came in has had its time: scan now rather
        // than put the burst off once more.
        if (in_burst && quiet.Stop()) {
          targeted();
          break;
        }
        Time now = clock.Now();
        if (!in_burst) burst_start = now;
        Duration wait = std::min(opts.quiet, opts.max_delay - (now - burst_start));
        quiet.Arm(clock, std::max(wait, Duration::zero()));
        break;
      }
      case kFull:
        if (watcher) (void)watcher->TakeDirty();
        ScanAll(ctx, scopes);
        full.Arm(clock, interval);
        quiet.Stop();
        // A full scan has just looked at everything: what it left to settle is all that is.
        settle.Stop();
        settling.clear();
        keepSettling();
        break;
      case kTrigger:
        apply();
        full.Arm(clock, Duration::zero());
        break;
    }
    if (ctx.Canceled()) break;
  }
  full.Stop();
  quiet.Stop();
  settle.Stop();
  watcher.reset();
  return ctx.Err();
}

}  // namespace tobrinel::sync
