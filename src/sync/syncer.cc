#include "sync/syncer.h"

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/select.h"
#include "crypto/sha256.h"
#include "protocol/messages.h"

namespace tobrinel::sync {

namespace {

// Each transaction of a scan rewrites the index pages its rows touch (the items' key and due
// indexes are spread across the file), so fewer, larger ones write less. A kill loses at most
// one batch, found and read again by the next scan.
constexpr int kDefaultBatchSize = 1000;
// Files of the folder being walked that are handed to the second reader ahead of the walk.
constexpr std::size_t kReadAhead = 16;
constexpr Duration kDefaultSettle = std::chrono::seconds(2);
// Large reads keep the hashing at the speed of the CPU's SHA instructions.
constexpr std::size_t kReadBuffer = 1 << 20;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_files (
  scope_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  -- The outbox item of the upload that brings this content to the server; NULL when the server
  -- got it another way (a move) or the item was pruned after it was done.
  upload_item INTEGER,
  PRIMARY KEY (scope_id, rel_path)
);
CREATE TABLE IF NOT EXISTS sync_skipped (
  scope_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  PRIMARY KEY (scope_id, rel_path)
);
CREATE TABLE IF NOT EXISTS sync_scopes (
  scope_id TEXT PRIMARY KEY,
  root TEXT NOT NULL
);
-- The last number handed to an item key. Every reported event of a file carries its own number,
-- so that a state the file had before (restored from the recycle bin with its old time, renamed
-- back and forth) is reported again instead of being taken for the earlier report.
CREATE TABLE IF NOT EXISTS sync_counter (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  seq INTEGER NOT NULL
);
INSERT OR IGNORE INTO sync_counter (id, seq) VALUES (1, 0);
)sql";

// Files indexed by an older version have no upload_item. The column is added, and the rows whose
// upload is still pending or has failed are tied to that item (found by its payload), so that
// they do not count as on the server.
constexpr const char* kHasUploadItem =
    "SELECT COUNT(*) FROM pragma_table_info('sync_files') WHERE name = 'upload_item'";
constexpr const char* kMigrateUploadItem = R"sql(
BEGIN IMMEDIATE;
ALTER TABLE sync_files ADD COLUMN upload_item INTEGER;
UPDATE sync_files SET upload_item = (
  SELECT MAX(i.id) FROM items i
  WHERE i.kind = 'upload' AND i.state <> 'done'
    AND json_extract(CAST(i.payload AS TEXT), '$.sync.scope_id') = sync_files.scope_id
    AND json_extract(CAST(i.payload AS TEXT), '$.sync.rel_path') = sync_files.rel_path
    AND json_extract(CAST(i.payload AS TEXT), '$.sha256') = sync_files.sha256)
WHERE EXISTS (SELECT 1 FROM items i WHERE i.kind = 'upload' AND i.state <> 'done');
COMMIT;
)sql";

constexpr const char* kUpsertFile =
    "INSERT INTO sync_files (scope_id, rel_path, size, mtime_ns, sha256, upload_item) VALUES (?, "
    "?, ?, ?, ?, ?)\n"
    "ON CONFLICT (scope_id, rel_path) DO UPDATE SET size = excluded.size, mtime_ns = "
    "excluded.mtime_ns, sha256 = excluded.sha256, upload_item = excluded.upload_item";
// The same content under a new time: the upload that brings it is still the one it was.
constexpr const char* kTouchFile =
    "UPDATE sync_files SET size = ?, mtime_ns = ? WHERE scope_id = ? AND rel_path = ?";
constexpr const char* kDeleteDeadFile =
    "DELETE FROM sync_files WHERE scope_id = ? AND rel_path = ? AND upload_item = ?";
constexpr const char* kDeleteFile = "DELETE FROM sync_files WHERE scope_id = ? AND rel_path = ?";
constexpr const char* kUpsertSkipped =
    "INSERT INTO sync_skipped (scope_id, rel_path, size, mtime_ns) VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT (scope_id, rel_path) DO UPDATE SET size = excluded.size, mtime_ns = "
    "excluded.mtime_ns";
constexpr const char* kDeleteSkipped =
    "DELETE FROM sync_skipped WHERE scope_id = ? AND rel_path = ?";

constexpr const char* kKindMessage = "message";

using Digest = crypto::Digest;

Digest ParseDigest(std::string_view hex) {
  Digest d{};
  if (hex.size() != 64) return d;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    d[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return d;
}

std::string Hash16(const Digest& d) { return crypto::Hex(d.data(), 8); }

Time FromNanos(std::int64_t ns) { return Time(Duration(ns)); }

// One entry of the index or of the skip list, as loaded at the start of a scan.
struct Row {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  Digest sha{};            // index entries only
  bool pending = false;    // index: its upload has not gone through yet
  bool seen = false;       // the file is there (or could not be looked at)
  bool gone = false;       // index: to be reported as moved or deleted
  bool too_large = false;  // skip list: still skipped in this scan (too large, or its name)
};

struct HashKey {
  Digest sha;
  std::int64_t size;
  bool operator==(const HashKey&) const = default;
};
struct HashKeyHash {
  std::size_t operator()(const HashKey& k) const {
    std::size_t h;
    std::memcpy(&h, k.sha.data(), sizeof h);
    return h ^ static_cast<std::size_t>(k.size);
  }
};

// A new file that may be a moved one; decided after the walk.
struct Candidate {
  std::string rel;
  std::string abs;
  std::int64_t size;
  std::int64_t mtime;
  Digest sha;
};

// What reading a file through SHA-256 found.
struct HashOutcome {
  std::optional<Digest> sha;  // nullopt: not read to the end, or changed while it was read
  bool moved = false;         // it changed while it was read
  Error open_err;             // it could not be opened
};

// Reads the file at `abs` through SHA-256 and checks that it stayed as the walk saw it (`seen`).
HashOutcome HashStable(FileSystem& fs, const Context& ctx, const std::string& abs,
                       const EntryInfo& seen, std::vector<char>& buf) {
  HashOutcome out;
  auto f = fs.Open(abs);
  if (!f) {
    out.open_err = f.error();
    return out;
  }
  crypto::Sha256 h;
  if (buf.empty()) buf.resize(kReadBuffer);
  for (;;) {
    if (ctx.Canceled()) return out;
    auto n = (*f)->Read(buf.data(), buf.size());
    if (!n) return out;
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  auto now_info = (*f)->Stat();
  if (!now_info || now_info->size != seen.size || now_info->mtime_ns != seen.mtime_ns) {
    out.moved = now_info.has_value();
    return out;
  }
  auto d = h.Final();
  if (d) out.sha = *d;
  return out;
}

// A second reader for the walk: the files of the folder being walked that will be read are
// handed to it a few entries ahead, so that two files are read through SHA-256 at a time (the
// walk reads the one it has reached unless this thread has begun it) while everything else,
// the index, the keys and the database work, stays on the walk's thread and in the walk's
// order. Its thread starts with the first file handed over and is joined when it is destroyed;
// it checks the scan's context between reads, so waiting for it ends soon after a cancel.
class ReadAhead {
 public:
  struct Job {
    enum class State { kQueued, kRunning, kDone, kTaken };
    std::string abs;
    EntryInfo info;
    State state = State::kQueued;  // guarded by the ReadAhead's mutex
    HashOutcome out;               // written by the thread before kDone
  };

  ReadAhead(FileSystem& fs, const Context& ctx) : fs_(fs), ctx_(ctx) {}
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  std::shared_ptr<Job> Add(std::string abs, const EntryInfo& info) {
    auto job = std::make_shared<Job>();
    job->abs = std::move(abs);
    job->info = info;
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(job);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    work_.notify_one();
    return job;
  }

  // What reading the job's file found: read here when the thread has not begun it. While the
  // thread reads it, the next file it has not begun is read here meanwhile, so that both read.
  HashOutcome Take(Job& job, std::vector<char>& buf) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (job.state == Job::State::kQueued) {
        job.state = Job::State::kTaken;
        l.unlock();
        return HashStable(fs_, ctx_, job.abs, job.info, buf);
      }
      if (job.state == Job::State::kDone) {
        job.state = Job::State::kTaken;
        return std::move(job.out);
      }
      if (std::shared_ptr<Job> other = nextQueued()) {
        run(l, *other, buf);
        continue;
      }
      done_.wait(l, [&] { return job.state == Job::State::kDone; });
    }
  }

  // A job the walk will not ask for: not read when the thread has not begun it.
  void Drop(Job& job) {
    std::lock_guard<std::mutex> l(mu_);
    if (job.state == Job::State::kQueued) job.state = Job::State::kTaken;
  }

 private:
  // The oldest job nobody has begun, taken off the queue; null when there is none.
  // REQUIRES: mu_ held.
  std::shared_ptr<Job> nextQueued() {
    while (!queue_.empty()) {
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      if (job->state == Job::State::kQueued) return job;
    }
    return nullptr;
  }

  // Reads the job's file with the mutex let go meanwhile. REQUIRES: `l` holds mu_.
  void run(std::unique_lock<std::mutex>& l, Job& job, std::vector<char>& buf) {
    job.state = Job::State::kRunning;
    l.unlock();
    HashOutcome out = HashStable(fs_, ctx_, job.abs, job.info, buf);
    l.lock();
    job.out = std::move(out);
    job.state = Job::State::kDone;
    done_.notify_all();
  }

  void Loop() {
    std::vector<char> buf;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      if (std::shared_ptr<Job> job = nextQueued()) run(l, *job, buf);
    }
  }

  FileSystem& fs_;
  const Context& ctx_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;
};

// Whether `s` is well-formed UTF-8: no stray or missing continuation bytes, no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

bool Covers(std::string_view prefix, std::string_view path) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

// Paths in the order of their elements: "/" sorts before every other byte, so that whatever
// lies below a path follows it directly ("d", "d/x.txt", "d b.txt"), which plain byte order
// does not give ("d b.txt" comes between "d" and "d/x.txt" there).
bool ElementLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x == '/') return true;
    if (y == '/') return false;
    return x < y;
  }
  return a.size() < b.size();
}

// A set of relative paths that answers whether a path is one of them or lies below one in
// time proportional to its depth, however many there are.
class PathSet {
 public:
  void Add(std::string p) {
    if (p.empty()) all_ = true;
    set_.insert(std::move(p));
  }
  bool Empty() const { return set_.empty(); }
  bool Covers(std::string_view rel) const {
    if (set_.empty()) return false;
    if (all_) return true;
    for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
         slash = rel.find('/', slash + 1)) {
      if (set_.count(std::string(rel.substr(0, slash)))) return true;
    }
    return set_.count(std::string(rel)) > 0;
  }

 private:
  std::unordered_set<std::string> set_;
  bool all_ = false;
};

// A requested path in its clean form: "" for the root, nullopt when it would leave the scope.
std::optional<std::string> CleanRel(std::string_view p) {
  std::string out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

const Error& ErrRootUnavailable() {
  static const Error e("sync: scope root unavailable");
  return e;
}

const Error& ErrScopeRefused() {
  static const Error e("sync: scope refused");
  return e;
}

namespace {

// The reason code of a path that CleanFolder refused.
std::string ReasonOf(const Error& clean_err) {
  const std::string& t = clean_err.Text();
  if (t == "relative path") return "relative";
  if (t == "network path") return "network";
  if (t == "device path") return "device";
  return "invalid";
}

Error Refused(const api::SyncScope& scope, std::string_view why, std::string reason) {
  return Error::Typed("sync: scope refused: " + std::string(why) + ": " + scope.path,
                      std::make_shared<RefusedDetail>(std::move(reason)), ErrScopeRefused());
}

}  // namespace

std::string ShortHash(std::string_view rel) {
  auto h = crypto::Sha256Hex(rel);
  return h ? h->substr(0, 12) : std::string();
}

std::vector<std::string> DedupePaths(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end(), ElementLess);
  std::vector<std::string> out;
  for (auto& p : paths) {
    if (p.empty() || p == ".") return {"."};
    if (!out.empty() && Covers(out.back(), p)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// The state of one scan of one scope.
struct Syncer::Scan {
  Syncer& s;
  const Context& ctx;
  const api::SyncScope& scope;
  std::string root;  // absolute
  Filter filter;
  // The requested paths of a limited scan, cleaned; nullopt for the whole scope.
  std::optional<std::vector<std::string>> limit;
  // The agent's own data below the root: never walked.
  std::vector<std::string> private_dirs;

  std::unordered_map<std::string, Row> index;
  std::unordered_map<std::string, Row> skipped;
  // Index entries by content and size: where a new file may have come from. Built when the
  // first new file is met, so a scan that finds nothing new never pays for it.
  std::optional<std::unordered_map<HashKey, std::vector<const std::string*>, HashKeyHash>> by_hash;
  // Directories (and entries) that could not be read: nothing below them is reported deleted.
  PathSet unreadable;
  PathSet requested_set;
  std::vector<Candidate> candidates;
  std::vector<std::function<Error(db::Tx&)>> ops;
  std::vector<char> buf;
  // Declared after everything its thread reads, so that it is joined first.
  ReadAhead ahead;
  Stats st;
  // Files left until they have been still for a while: scanned again by the loop.
  std::vector<std::string> settling;
  // The last number handed to a key, and the last one stored.
  std::int64_t seq = 0;
  std::int64_t stored_seq = 0;

  Scan(Syncer& sy, const Context& c, const api::SyncScope& sc)
      : s(sy), ctx(c), scope(sc), filter(ScopeFilter(sc)), ahead(*sy.fs_, c) {}

  const log::Logger& log() const { return s.d_.log; }
  Time now() const { return s.d_.clock->Now(); }

  bool isPrivate(std::string_view rel) const {
    for (const auto& p : private_dirs) {
      if (RelWithin(rel, p)) return true;
    }
    return false;
  }

  // ---- loading ----

  Error checkRoot() {
    std::string stored;
    Error err = s.d_.outbox->DB().QueryRow(ctx, "SELECT root FROM sync_scopes WHERE scope_id = ?",
                                           {scope.id}, [&](const db::Row& r) {
                                             stored = r.Text(0);
                                             return Error();
                                           });
    if (err && !Is(err, db::ErrNoRows())) return err;
    if (!err && stored == root) return Error();
    auto res = s.d_.outbox->DB().Exec(
        ctx,
        "INSERT INTO sync_scopes (scope_id, root) VALUES (?, ?) ON CONFLICT (scope_id) DO UPDATE "
        "SET root = excluded.root",
        {scope.id, root});
    return res ? Error() : res.error();
  }

  // The index, as far as the server has it or will have it: a file whose upload failed for good
  // is dropped (and found again as new), one whose upload is still pending is marked.
  Error load() {
    Error err = s.d_.outbox->DB().QueryRow(ctx, "SELECT seq FROM sync_counter WHERE id = 1", {},
                                           [&](const db::Row& r) {
                                             seq = stored_seq = r.Int64(0);
                                             return Error();
                                           });
    if (err) return err;
    err = s.d_.outbox->DB().Query(
        ctx,
        "SELECT f.rel_path, f.size, f.mtime_ns, f.sha256, i.state, f.upload_item FROM sync_files f "
        "LEFT JOIN items i ON i.id = f.upload_item WHERE f.scope_id = ?",
        {scope.id}, [&](const db::Row& r) {
          const std::string state = r.IsNull(4) ? std::string() : r.Text(4);
          if (state == outbox::kDead) {
            ops.push_back([this, rel = r.Text(0), item = r.Int64(5)](db::Tx& tx) {
              return exec(tx, kDeleteDeadFile, {scope.id, rel, item});
            });
            return Error();
          }
          Row row{r.Int64(1), r.Int64(2), ParseDigest(r.Text(3))};
          row.pending = state == outbox::kPending;
          index.emplace(r.Text(0), row);
          return Error();
        });
    if (err) return err;
    return s.d_.outbox->DB().Query(
        ctx, "SELECT rel_path, size, mtime_ns FROM sync_skipped WHERE scope_id = ?", {scope.id},
        [&](const db::Row& r) {
          skipped.emplace(r.Text(0), Row{r.Int64(1), r.Int64(2)});
          return Error();
        });
  }

  const std::vector<const std::string*>* sameContent(const Digest& sha, std::int64_t size) {
    if (!by_hash) {
      by_hash.emplace();
      for (const auto& [rel, row] : index) (*by_hash)[HashKey{row.sha, row.size}].push_back(&rel);
    }
    auto it = by_hash->find(HashKey{sha, size});
    return it == by_hash->end() ? nullptr : &it->second;
  }

  // ---- batching ----

  Error flush() {
    if (ops.empty()) return Error();
    auto taken = std::move(ops);
    ops.clear();
    const std::int64_t upto = seq;
    Error err = s.d_.outbox->WithTx(ctx, [&](db::Tx& tx) {
      for (auto& op : taken) {
        if (Error e = op(tx)) return e;
      }
      if (upto == stored_seq) return Error();
      return exec(tx, "UPDATE sync_counter SET seq = ? WHERE id = 1", {upto});
    });
    if (!err) stored_seq = upto;
    return err;
  }

  // The key of the next reported event: `base` and a number no earlier event had.
  std::string key(std::string base) { return base + ":" + std::to_string(++seq); }

  Error flushIfFull() {
    return static_cast<int>(ops.size()) >= s.d_.batch_size ? flush() : Error();
  }

  // ---- what the operations do ----

  // The JSON text of a sync message, stamped with the scope and the time of queueing.
  template <class M>
  std::string message(M m) {
    m.scope_id = scope.id;
    m.ts = now();
    return protocol::Encode(m);
  }

  Error enqueue(db::Tx& tx, const char* kind, const std::string& key, const std::string& payload) {
    auto r = s.d_.outbox->EnqueueTx(ctx, tx, kind, key, payload);
    return r ? Error() : r.error();
  }

  static Error exec(db::Tx& tx, const char* sql, db::Args args) {
    auto r = tx.Exec(sql, args);
    return r ? Error() : r.error();
  }

  // `item` is the upload that brings the content to the server; 0 when the server has it.
  Error upsertFile(db::Tx& tx, const std::string& rel, std::int64_t size, std::int64_t mtime,
                   const std::string& sha, std::int64_t item) {
    if (item == 0) return exec(tx, kUpsertFile, {scope.id, rel, size, mtime, sha, nullptr});
    return exec(tx, kUpsertFile, {scope.id, rel, size, mtime, sha, item});
  }

  void queueMessage(std::string key, std::string payload,
                    std::function<Error(db::Tx&)> index_change) {
    ops.push_back([this, key = std::move(key), payload = std::move(payload),
                   change = std::move(index_change)](db::Tx& tx) {
      if (Error e = enqueue(tx, kKindMessage, key, payload)) return e;
      return change(tx);
    });
  }

  // ---- file steps ----

  void markSeen(const std::string& rel) {
    if (auto it = index.find(rel); it != index.end()) it->second.seen = true;
    if (auto it = skipped.find(rel); it != skipped.end()) it->second.seen = true;
  }

  bool queueUpload(const std::string& rel, const std::string& abs, std::int64_t size,
                   std::int64_t mtime, const Digest& sha) {
    std::string hex = crypto::Hex(sha);
    upload::Request req;
    req.path = abs;
    req.purpose = "sync";
    req.idempotency_key = key("sync:" + scope.id + ":" + ShortHash(rel) + ":" + Hash16(sha) + ":" +
                              std::to_string(mtime));
    req.sync = api::SyncFileRef{FromNanos(mtime), now(), rel, scope.id};
    req.sha256 = hex;
    req.size = size;
    req.mod_time_ns = mtime;
    auto prepared = s.d_.uploader ? s.d_.uploader->Prepare(ctx, req) : upload::Prepare(ctx, req);
    if (!prepared) {
      log().Warn("sync: prepare upload", {{"path", abs}, {"err", prepared.error()}});
      return false;
    }
    ops.push_back([this, item = std::move(*prepared), rel, size, mtime, hex](db::Tx& tx) {
      auto r = upload::EnqueueTx(ctx, *s.d_.outbox, tx, item);
      if (!r) return r.error();
      return upsertFile(tx, rel, size, mtime, hex, r->id);
    });
    return true;
  }

  // `it` is the file's index entry or index.end(); the absolute path is made only when the file
  // has to be read.
  // Still being written: reading it now would send a state that is gone by the time the upload
  // runs (and again and again for a file that keeps growing). A time ahead of the clock is not
  // taken for a recent one: a clock set wrong must not keep a file back for ever.
  bool settlingNow(const EntryInfo& info) const {
    const Duration age = now() - FromNanos(info.mtime_ns);
    return age >= Duration::zero() && age < s.d_.settle;
  }

  // Whether handleFile will read the entry `e` of the folder at `abs_dir` (relative path `rel`)
  // through SHA-256: the same tests in the same order.
  bool willRead(const std::string& rel, const std::string& abs_dir, const DirEntry& e) const {
    if (e.err || e.info.type != EntryType::File || e.info.online_only) return false;
    if (abs_dir.size() + 1 + e.name.size() > kMaxPathBytes || !ValidUTF8(rel)) return false;
    if (!filter.File(rel, e.info.size)) return false;
    if (auto it = index.find(rel);
        it != index.end() && it->second.size == e.info.size && it->second.mtime == e.info.mtime_ns) {
      return false;
    }
    return !settlingNow(e.info);
  }

  // `job` is the file's read handed ahead, if it was.
  void fileSteps(std::unordered_map<std::string, Row>::iterator it, const std::string& rel,
                 const std::string& abs_dir, const std::string& name, const EntryInfo& info,
                 ReadAhead::Job* job) {
    if (it != index.end() && it->second.size == info.size && it->second.mtime == info.mtime_ns) {
      ++st.unchanged;
      return;
    }
    if (settlingNow(info)) {
      ++st.skipped;
      ++st.settling;
      settling.push_back(rel);
      return;
    }
    std::string abs = s.fs_->Join(abs_dir, name);
    HashOutcome read = job ? ahead.Take(*job, buf) : HashStable(*s.fs_, ctx, abs, info, buf);
    if (read.open_err) {
      log().Info("sync: file not readable (locked?), retry next scan",
                 {{"path", abs}, {"err", read.open_err}});
    }
    const bool moved = read.moved;
    const std::optional<Digest>& sha = read.sha;
    ++st.hashed;
    if (!sha) {
      ++st.skipped;
      if (moved) {
        // Changed while it was read: looked at again once it has settled.
        ++st.settling;
        settling.push_back(rel);
      }
      return;
    }
    if (it != index.end() && it->second.sha == *sha) {
      ++st.unchanged;
      ops.push_back([this, rel, size = info.size, mtime = info.mtime_ns](db::Tx& tx) {
        return exec(tx, kTouchFile, {size, mtime, scope.id, rel});
      });
      return;
    }
    if (it == index.end() && sameContent(*sha, info.size)) {
      candidates.push_back(Candidate{rel, abs, info.size, info.mtime_ns, *sha});
      return;
    }
    if (queueUpload(rel, abs, info.size, info.mtime_ns, *sha)) {
      ++st.changed;
    } else {
      ++st.skipped;
    }
  }

  // Reports a file that is not uploaded, once per size and time: `reason` is "too_large",
  // "invalid_name", "path_too_long" or "online_only".
  void queueSkipped(const std::string& rel, std::int64_t size, std::int64_t mtime,
                    const char* reason) {
    auto sk = skipped.find(rel);
    if (sk != skipped.end()) {
      sk->second.too_large = true;
      if (sk->second.size == size && sk->second.mtime == mtime) return;
    }
    if (auto it = index.find(rel); it != index.end()) {
      // It was uploaded when it was smaller: the server must forget that copy.
      it->second.seen = true;
      queueDeleted(rel, it->second);
    }
    std::string k = key("sync:" + scope.id + ":skip:" + ShortHash(rel) + ":" +
                        std::to_string(size) + ":" + std::to_string(mtime));
    protocol::SyncSkipped m;
    m.idempotency_key = k;
    m.rel_path = rel;
    m.reason = reason;
    m.size = size;
    queueMessage(k, message(m), [this, rel, size, mtime](db::Tx& tx) {
      return exec(tx, kUpsertSkipped, {scope.id, rel, size, mtime});
    });
    if (std::strcmp(reason, "too_large") == 0) {
      ++st.too_large;
    } else if (std::strcmp(reason, "online_only") == 0) {
      log().Info("sync: file is online only; skipped", {{"scope", scope.id}, {"path", rel}});
      ++st.skipped;
    } else if (std::strcmp(reason, "path_too_long") == 0) {
      log().Warn("sync: path too long to read; skipped",
                 {{"scope", scope.id},
                  {"path", rel},
                  {"bytes", static_cast<std::int64_t>(root.size() + 1 + rel.size())}});
      ++st.skipped;
    } else {
      log().Warn("sync: file name is not valid UTF-8", {{"scope", scope.id}, {"path", rel}});
      ++st.skipped;
    }
  }

  void queueDeleted(const std::string& rel, const Row& row) {
    std::string k = key("sync:" + scope.id + ":del:" + ShortHash(rel) + ":" + Hash16(row.sha) +
                        ":" + std::to_string(row.mtime));
    protocol::SyncDeleted m;
    m.idempotency_key = k;
    m.rel_path = rel;
    queueMessage(k, message(m), [this, rel](db::Tx& tx) {
      return exec(tx, kDeleteFile, {scope.id, rel});
    });
  }

  // ---- the walk ----

  void handleFile(const std::string& rel, const std::string& abs_dir, const std::string& name,
                  const EntryInfo& info, ReadAhead::Job* job) {
    if (!ValidUTF8(rel)) {
      // A name from a foreign file system that JSON cannot carry (the server's texts are
      // UTF-8): reported as skipped once, with the name as near as UTF-8 comes to it, instead
      // of failing at every scan. Renamed, it is uploaded.
      if (filter.File(rel, 0)) {
        markSeen(rel);
        queueSkipped(rel, info.size, info.mtime_ns, "invalid_name");
      }
      return;
    }
    if (abs_dir.size() + 1 + name.size() > kMaxPathBytes) {
      // Listed through its folders, but too deep to be opened by its path: reported once.
      if (filter.File(rel, 0)) {
        markSeen(rel);
        queueSkipped(rel, info.size, info.mtime_ns, "path_too_long");
      }
      return;
    }
    if (info.online_only) {
      // Reading it would download it: reported once instead, and read once it is here. One
      // that was sent while it was here and is unchanged is still what the server has.
      if (auto it = index.find(rel);
          it != index.end() && it->second.size == info.size && it->second.mtime == info.mtime_ns) {
        it->second.seen = true;
        ++st.unchanged;
        return;
      }
      if (filter.File(rel, 0)) {
        markSeen(rel);
        queueSkipped(rel, info.size, info.mtime_ns, "online_only");
      }
      return;
    }
    if (filter.File(rel, info.size)) {
      ++st.files;
      auto it = index.find(rel);
      if (it != index.end()) it->second.seen = true;
      if (!skipped.empty()) {
        if (auto sk = skipped.find(rel); sk != skipped.end()) sk->second.seen = true;
      }
      fileSteps(it, rel, abs_dir, name, info, job);
    } else if (filter.max_size() > 0 && info.size > filter.max_size() && filter.File(rel, 0)) {
      queueSkipped(rel, info.size, info.mtime_ns, "too_large");
    }
  }

  void cannotRead(const std::string& rel, const std::string& abs, const Error& err) {
    log().Warn("sync: cannot read", {{"path", abs}, {"err", err}});
    unreadable.Add(rel);
  }

  // Handles one listed entry of the directory `dir` at `abs_dir`; descends into subdirectories.
  Error entry(Dir& dir, const std::string& rel, const std::string& abs_dir, const DirEntry& e,
              ReadAhead::Job* job = nullptr) {
    if (e.err) {
      if (Is(e.err, ErrNotExist())) return Error();
      if (!e.typed || e.info.type == EntryType::Dir) {
        cannotRead(rel, s.fs_->Join(abs_dir, e.name), e.err);
      } else if (e.info.type == EntryType::File) {
        log().Warn("sync: cannot read", {{"path", s.fs_->Join(abs_dir, e.name)}, {"err", e.err}});
        markSeen(rel);
        ++st.skipped;
        return flushIfFull();
      }
      return Error();
    }
    switch (e.info.type) {
      case EntryType::Link:
      case EntryType::Other:
        return Error();
      case EntryType::Dir: {
        if (filter.SkipDir(rel) || isPrivate(rel)) return Error();
        std::string abs = s.fs_->Join(abs_dir, e.name);
        auto sub = dir.Open(e.name);
        if (!sub) {
          if (!Is(sub.error(), ErrNotExist())) cannotRead(rel, abs, sub.error());
          return Error();
        }
        return children(**sub, rel, abs);
      }
      case EntryType::File:
        handleFile(rel, abs_dir, e.name, e.info, job);
        return flushIfFull();
    }
    return Error();
  }

  // Walks what is inside `dir` (rel "" is the scope root).
  Error children(Dir& dir, const std::string& rel, const std::string& abs) {
    auto list = dir.List();
    if (!list) {
      if (rel.empty()) return list.error();
      if (!Is(list.error(), ErrNotExist())) cannotRead(rel, abs, list.error());
      return Error();
    }
    const std::vector<DirEntry>& entries = *list;
    auto relOf = [&rel](const DirEntry& e) { return rel.empty() ? e.name : rel + "/" + e.name; };
    // Reads handed ahead, by entry. The walk hands reads ahead only once it has read a file of
    // this folder: a rescan that finds nothing changed pays nothing for it.
    std::vector<std::shared_ptr<ReadAhead::Job>> jobs(entries.size());
    std::size_t next_ahead = 0;
    bool reading = false;
    struct DropLeft {
      ReadAhead& ahead;
      std::vector<std::shared_ptr<ReadAhead::Job>>& jobs;
      ~DropLeft() {
        for (auto& j : jobs) {
          if (j) ahead.Drop(*j);
        }
      }
    } drop_left{ahead, jobs};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const DirEntry& e = entries[i];
      if (ctx.Canceled()) return ctx.Err();
      if (reading) {
        for (next_ahead = std::max(next_ahead, i + 1);
             next_ahead < entries.size() && next_ahead <= i + kReadAhead; ++next_ahead) {
          const DirEntry& later = entries[next_ahead];
          if (willRead(relOf(later), abs, later)) {
            jobs[next_ahead] = ahead.Add(s.fs_->Join(abs, later.name), later.info);
          }
        }
      }
      const std::int64_t hashed = st.hashed;
      Error err = entry(dir, relOf(e), abs, e, jobs[i].get());
      if (jobs[i]) {
        ahead.Drop(*jobs[i]);
        jobs[i].reset();
      }
      if (err) return err;
      if (st.hashed != hashed) reading = true;
    }
    return Error();
  }

  // Walks from one requested path. Every folder on the way must be a real folder that the
  // filter lets in: a path that runs through a link or an excluded folder is outside the scope
  // as the full walk sees it, and is treated as absent.
  Error walkFrom(Dir& root_dir, const std::string& rel) {
    if (ctx.Canceled()) return ctx.Err();
    std::unique_ptr<Dir> owned;
    Dir* dir = &root_dir;
    std::string dir_rel;
    std::size_t start = 0;
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', start)) {
      std::string name = rel.substr(start, slash - start);
      dir_rel = rel.substr(0, slash);
      start = slash + 1;
      if (filter.SkipDir(dir_rel) || isPrivate(dir_rel)) return Error();
      auto sub = dir->Open(name);
      if (!sub) {
        // Missing, or not a real folder (a file, a link): nothing of the scope is there.
        std::string dir_abs = s.fs_->Join(root, dir_rel);
        auto info = s.fs_->Stat(dir_abs, false);
        bool absent = Is(sub.error(), ErrNotExist()) || (info && info->type != EntryType::Dir) ||
                      (!info && Is(info.error(), ErrNotExist()));
        if (!absent) cannotRead(dir_rel, dir_abs, sub.error());
        return Error();
      }
      owned = std::move(*sub);
      dir = owned.get();
    }
    auto info = s.fs_->Stat(s.fs_->Join(root, rel), false);
    DirEntry e;
    e.name = rel.substr(start);
    if (info) {
      e.info = *info;
    } else {
      e.err = info.error();
      e.typed = false;
    }
    return entry(*dir, rel, s.fs_->Join(root, dir_rel), e);
  }

  Error walk() {
    auto root_dir = s.fs_->OpenDir(root);
    if (!root_dir) return root_dir.error();
    if (!limit) return children(**root_dir, "", root);
    for (const std::string& rel : *limit) {
      Error err = rel.empty() ? children(**root_dir, "", root) : walkFrom(**root_dir, rel);
      if (err) return err;
    }
    return Error();
  }

  // ---- after the walk ----

  bool underUnreadable(const std::string& rel) const { return unreadable.Covers(rel); }

  bool requested(const std::string& rel) const { return !limit || requested_set.Covers(rel); }

  Error finish() {
    std::vector<std::pair<const std::string*, Row*>> gone;
    for (auto& [rel, row] : index) {
      if (row.seen || underUnreadable(rel) || !requested(rel)) continue;
      row.gone = true;
      gone.emplace_back(&rel, &row);
    }
    std::sort(gone.begin(), gone.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });

    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
    for (const Candidate& c : candidates) {
      const std::string* from = nullptr;
      if (const auto* same = sameContent(c.sha, c.size)) {
        for (const std::string* p : *same) {
          Row& r = index.at(*p);
          if (r.gone) {
            r.gone = false;
            from = p;
            break;
          }
        }
      }
      if (from) {
        if (index.at(*from).pending) {
          // The old name's upload has not gone through: a move would name a file the server
          // never got. The new name is uploaded instead, and the old one reported deleted, in
          // case its upload went through after all without the outbox learning of it (a kill
          // between the server's answer and the outbox's record).
          ++st.deleted;
          queueDeleted(*from, index.at(*from));
          from = nullptr;
        }
      }
      if (!from) {
        if (queueUpload(c.rel, c.abs, c.size, c.mtime, c.sha)) {
          ++st.changed;
        } else {
          ++st.skipped;
        }
        if (Error e = flushIfFull()) return e;
        continue;
      }
      ++st.moved;
      std::string k = key("sync:" + scope.id + ":mv:" + ShortHash(*from) + ":" + ShortHash(c.rel) +
                          ":" + Hash16(c.sha) + ":" + std::to_string(c.mtime));
      protocol::SyncMoved m;
      m.idempotency_key = k;
      m.from = *from;
      m.to = c.rel;
      m.sha256 = crypto::Hex(c.sha);
      queueMessage(k, message(m), [this, old = *from, c, hex = m.sha256](db::Tx& tx) {
        if (Error e = exec(tx, kDeleteFile, {scope.id, old})) return e;
        return upsertFile(tx, c.rel, c.size, c.mtime, hex, 0);
      });
      if (Error e = flushIfFull()) return e;
    }

    for (auto& [rel, row] : gone) {
      if (!row->gone) continue;
      ++st.deleted;
      queueDeleted(*rel, *row);
      if (Error e = flushIfFull()) return e;
    }

    for (auto& [rel, row] : skipped) {
      if (row.too_large || underUnreadable(rel) || !requested(rel)) continue;
      if (row.seen) {
        // Back within the limit: the upload says all the server needs to know.
        ops.push_back([this, rel = rel](db::Tx& tx) {
          return exec(tx, kDeleteSkipped, {scope.id, rel});
        });
        continue;
      }
      ++st.deleted;
      std::string k = key("sync:" + scope.id + ":del:" + ShortHash(rel) +
                          ":skip:" + std::to_string(row.size) + ":" + std::to_string(row.mtime));
      protocol::SyncDeleted m;
      m.idempotency_key = k;
      m.rel_path = rel;
      queueMessage(k, message(m), [this, rel = rel](db::Tx& tx) {
        return exec(tx, kDeleteSkipped, {scope.id, rel});
      });
      if (Error e = flushIfFull()) return e;
    }
    return flush();
  }
};

Syncer::Syncer(Deps d) : d_(std::move(d)) {
  if (!d_.clock) {
    own_clock_ = std::make_unique<RealClock>();
    d_.clock = own_clock_.get();
  }
  if (d_.batch_size <= 0) d_.batch_size = kDefaultBatchSize;
  if (d_.settle <= Duration::zero()) d_.settle = kDefaultSettle;
  fs_ = d_.fs;
  if (!fs_) {
    own_fs_ = NewOSFileSystem();
    fs_ = own_fs_.get();
  }
  if (!d_.new_watcher) d_.new_watcher = NewFsWatcher;
  idle_.Notify();
}

Syncer::~Syncer() = default;

Result<std::unique_ptr<Syncer>> Syncer::New(Deps deps) {
  if (!deps.outbox) return Fail(Error("sync: no outbox"));
  std::unique_ptr<Syncer> s(new Syncer(std::move(deps)));
  db::DB& db = s->d_.outbox->DB();
  if (Error e = db.ExecScript(Context(), kSchema)) return Fail(Error::Wrap("sync: schema", e));
  std::int64_t has_column = 0;
  Error e = db.QueryRow(Context(), kHasUploadItem, {}, [&](const db::Row& r) {
    has_column = r.Int64(0);
    return Error();
  });
  if (!e && has_column == 0) {
    e = db.ExecScript(Context(), kMigrateUploadItem);
    if (e) (void)db.ExecScript(Context(), "ROLLBACK");
  }
  if (e) return Fail(Error::Wrap("sync: schema", e));
  return s;
}

std::map<std::string, std::vector<std::string>> Syncer::takeSettling() {
  std::lock_guard<std::mutex> l(last_mu_);
  return std::exchange(settling_, {});
}

void Syncer::changed() {
  if (d_.on_change) d_.on_change();
}

Syncer::Status Syncer::Snapshot() {
  std::lock_guard<std::mutex> l(last_mu_);
  return Status{Scanning(), last_scan_, last_ok_, refused_};
}

void Syncer::setRefused(std::vector<RefusedScope> refused) {
  std::vector<RefusedScope> before;
  {
    std::lock_guard<std::mutex> l(last_mu_);
    if (refused == refused_) return;
    before = std::exchange(refused_, refused);
  }
  for (const auto& r : refused) {
    if (std::find(before.begin(), before.end(), r) != before.end()) continue;
    d_.log.Warn("sync: scope refused", {{"scope", r.id}, {"path", r.path}, {"reason", r.reason}});
  }
  changed();
}

Result<Syncer::Admission> Syncer::Admit(const api::SyncScope& scope) {
  // The path as the configuration writes it: what the OS would make of a relative one depends
  // on the agent's current folder, and network and device paths are never synced.
  if (auto c = CleanFolder(scope.path); !c) {
    return Fail(Refused(scope, c.error().Text(), ReasonOf(c.error())));
  }
  auto abs = fs_->Absolute(scope.path);
  if (!abs) return Fail(abs.error());
  // The OS's own reading: on Windows "C:\x\CON" is a device, and "C:\x." is "C:\x".
  auto root = CleanFolder(*abs);
  if (!root) return Fail(Refused(scope, root.error().Text(), ReasonOf(root.error())));

  // The forms a folder is known by: as written, and where it really leads. A form that is no
  // local path (a link to a share) takes no part in comparisons.
  auto forms = [this](const std::string& path) {
    std::vector<std::string> out;
    if (auto c = CleanFolder(path)) out.push_back(*c);
    if (auto real = fs_->Real(path)) {
      if (auto c = CleanFolder(*real); c && std::find(out.begin(), out.end(), *c) == out.end()) {
        out.push_back(*c);
      }
    }
    return out;
  };
  const std::vector<std::string> root_forms = forms(*abs);

  Admission a;
  a.root = *abs;
  if (!d_.data_dir.empty()) {
    for (const auto& data : forms(d_.data_dir)) {
      for (const auto& r : root_forms) {
        if (Within(r, data)) return Fail(Refused(scope, "the agent's own data folder", "data_dir"));
        if (Within(data, r)) {
          std::string rel = RelativeTo(data, r);
          if (std::find(a.private_dirs.begin(), a.private_dirs.end(), rel) ==
              a.private_dirs.end()) {
            a.private_dirs.push_back(std::move(rel));
          }
        }
      }
    }
  }

  // Every form of the root must lie in a chosen folder: a link below a chosen folder that leads
  // elsewhere is not the user's choice.
  std::vector<std::string> chosen;
  if (d_.chosen) {
    for (const auto& c : d_.chosen->List()) {
      for (auto& f : forms(c)) chosen.push_back(std::move(f));
    }
  }
  for (const auto& r : root_forms) {
    bool inside = std::any_of(chosen.begin(), chosen.end(),
                              [&](const std::string& c) { return Within(r, c); });
    if (!inside) {
      return Fail(Refused(scope, "not under a folder chosen on this PC", "not_chosen"));
    }
  }
  return a;
}

void Syncer::LogStats(std::string_view kind, const std::string& scope, const Stats& s) {
  d_.log.Info(
      "sync: scan done",
      {{"kind", kind},
       {"scope", scope},
       {"files", s.files},
       {"changed", s.changed},
       {"moved", s.moved},
       {"deleted", s.deleted},
       {"hashed", s.hashed},
       {"skipped", s.skipped},
       {"took_ms", static_cast<std::int64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(s.took).count())}});
}

Result<Stats> Syncer::ScanScope(const Context& ctx, const api::SyncScope& scope) {
  return ScanPaths(ctx, scope, std::nullopt);
}

Result<Stats> Syncer::ScanPaths(const Context& ctx, const api::SyncScope& scope,
                                const std::optional<std::vector<std::string>>& paths) {
  Time start = d_.clock->Now();
  if (Error e = Wait(ctx, idle_)) return Fail(e);
  scanning_.store(true, std::memory_order_release);
  changed();
  auto res = scan(ctx, scope, paths);
  scanning_.store(false, std::memory_order_release);
  idle_.Notify();
  changed();
  if (res) res->took = d_.clock->Now() - start;
  return res;
}

Result<Stats> Syncer::scan(const Context& ctx, const api::SyncScope& scope,
                           const std::optional<std::vector<std::string>>& paths) {
  Scan sc(*this, ctx, scope);
  auto admitted = Admit(scope);
  if (!admitted) return Fail(admitted.error());
  sc.root = std::move(admitted->root);
  sc.private_dirs = std::move(admitted->private_dirs);
  auto info = fs_->Stat(sc.root, true);
  if (!info || info->type != EntryType::Dir) {
    return Fail(
        Error::WrapText(ErrRootUnavailable().Text() + ": " + sc.root, ErrRootUnavailable()));
  }
  // Keys name paths by their hash: a platform that cannot hash must not queue anything.
  if (auto h = crypto::Sha256Hex(""); !h) return Fail(Error::Wrap("sync", h.error()));
  if (Error e = sc.checkRoot()) return Fail(e);
  if (Error e = sc.load()) return Fail(e);
  if (paths) {
    std::vector<std::string> clean;
    for (const auto& p : *paths) {
      auto c = CleanRel(p);
      if (!c) {
        d_.log.Warn("sync: path outside the scope ignored", {{"scope", scope.id}, {"path", p}});
        continue;
      }
      clean.push_back(*c);
    }
    sc.limit = DedupePaths(std::move(clean));
    for (auto& p : *sc.limit) {
      if (p == ".") p.clear();
      sc.requested_set.Add(p);
    }
  }
  if (Error err = sc.walk()) {
    (void)sc.flush();
    if (ctx.Canceled()) return Fail(ctx.Err());
    return Fail(
        Error::WrapText(ErrRootUnavailable().Text() + ": " + err.Text(), ErrRootUnavailable()));
  }
  if (Error e = sc.finish()) return Fail(e);
  if (!sc.settling.empty()) {
    std::lock_guard<std::mutex> l(last_mu_);
    auto& later = settling_[scope.id];
    later.insert(later.end(), sc.settling.begin(), sc.settling.end());
  }
  return sc.st;
}

void Syncer::ScanAll(const Context& ctx, const std::vector<api::SyncScope>& scopes) {
  bool ok = true;
  for (const auto& scope : scopes) {
    auto st = ScanScope(ctx, scope);
    if (!st) {
      if (!ctx.Canceled()) {
        d_.log.Warn("sync: scan failed",
                    {{"scope", scope.id}, {"path", scope.path}, {"err", st.error()}});
      }
      ok = false;
      continue;
    }
    LogStats("full", scope.id, *st);
  }
  if (ctx.Canceled()) return;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& scope : scopes) ids.push_back(scope.id);
  std::string list = ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const char* sql : {
           "DELETE FROM sync_files WHERE scope_id NOT IN (SELECT value FROM json_each(?))",
           "DELETE FROM sync_skipped WHERE scope_id NOT IN (SELECT value FROM json_each(?))",
           "DELETE FROM sync_scopes WHERE scope_id NOT IN (SELECT value FROM json_each(?))",
       }) {
    auto r = d_.outbox->DB().Exec(ctx, sql, {list});
    if (!r) d_.log.Warn("sync: prune removed scopes", {{"err", r.error()}});
  }
  {
    std::lock_guard<std::mutex> l(last_mu_);
    last_scan_ = d_.clock->Now();
    last_ok_ = ok;
  }
  changed();
}

}  // namespace tobrinel::sync
