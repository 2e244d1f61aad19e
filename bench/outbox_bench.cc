// The outbox's throughput next to SQLite's own, on tmpfs and on disk:
//  - Enqueue: 10,000 items, one Enqueue (one transaction) each, against the same inserts written
//    with the raw SQLite C API under the same pragmas. With synchronous FULL every commit waits
//    for the disk, so the ratio between the two is the layer's cost.
//  - Deliver: a backlog of 1,000 / 10,000 / 100,000 due items drained through Run with a handler
//    that does nothing. The rate must not fall as the backlog grows.
//  - Counts and CountPending with a backlog of 100,000 pending items and 100,000 done ones, next
//    to the GROUP BY over the items they replace.
//   build/linux-release/bench/outbox_bench
// tmpfs is /dev/shm and disk is /var/tmp; TOBRINEL_BENCH_TMPFS and TOBRINEL_BENCH_DISK name
// other directories.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "outbox/outbox.h"

namespace tobrinel::outbox {
namespace {

constexpr int kItems = 10000;

enum Storage { kDisk = 0, kTmpfs = 1 };

std::filesystem::path StorageDir(int storage) {
  const char* env = std::getenv(storage == kTmpfs ? "TOBRINEL_BENCH_TMPFS" : "TOBRINEL_BENCH_DISK");
  if (env != nullptr && *env != '\0') return env;
  return storage == kTmpfs ? "/dev/shm" : "/var/tmp";
}

// A fresh directory under the storage's directory, removed afterwards.
class Scratch {
 public:
  explicit Scratch(int storage) {
    std::random_device rd;
    dir_ = StorageDir(storage) / ("tobrinel-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string db() const { return (dir_ / "outbox.db").string(); }

 private:
  std::filesystem::path dir_;
};

// Named as the folder sync names its items, whose backlogs are the big ones.
std::string Key(int i) { return "sync:bench:" + std::to_string(i); }

// About the size of a run step message.
const std::string& Payload() {
  static const std::string p =
      R"({"type":"run.step","run_id":"3f1d2c4b-8a9e-4f10-b2c3-d4e5f6a7b8c9","batch_id":)"
      R"("b-17","index":3,"action":{"kind":"click","x":640,"y":400},"ok":true,)"
      R"("started_at":"2026-01-01T00:00:00.125Z","finished_at":"2026-01-01T00:00:00.250Z"})";
  return p;
}

std::unique_ptr<Outbox> MustOpen(const std::string& path, Clock& clock) {
  auto o = Outbox::Open(path, log::Logger(), clock);
  if (!o) {
    std::fprintf(stderr, "%s\n", o.error().Text().c_str());
    std::abort();
  }
  return std::move(*o);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Stores `n` items of `kind` as a producer with many items does: a thousand per transaction.
void Backlog(benchmark::State& state, Outbox& box, std::string_view kind, int n, int first = 0) {
  constexpr int kPerTx = 1000;
  for (int i = first; i < first + n; i += kPerTx) {
    Error e = box.WithTx(Context(), [&](db::Tx& tx) {
      for (int j = i; j < std::min(i + kPerTx, first + n); ++j) {
        auto r = box.EnqueueTx(Context(), tx, kind, Key(j), Payload());
        if (!r) return r.error();
      }
      return Error();
    });
    if (e) state.SkipWithError(e.Text().c_str());
  }
}

void BM_OutboxEnqueue(benchmark::State& state) {
  for (auto _ : state) {
    Scratch dir(static_cast<int>(state.range(0)));
    RealClock clock;
    auto box = MustOpen(dir.db(), clock);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kItems; ++i) {
      auto r = box->Enqueue(Context(), "message", Key(i), Payload());
      if (!r) state.SkipWithError(r.error().Text().c_str());
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Drains a backlog of range(1) due items.
void BM_OutboxDeliver(benchmark::State& state) {
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Scratch dir(static_cast<int>(state.range(0)));
    RealClock clock;
    auto box = MustOpen(dir.db(), clock);
    Backlog(state, *box, "message", n);
    // Delivered last (ids ascend): once it is handed out, every other item has been recorded.
    (void)box->Enqueue(Context(), "message", "sentinel", "{}");
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<int> handled{0};
    auto start = std::chrono::steady_clock::now();
    Error e = box->Run(ctx, "message", [&, cancel = cancel](const Context&, const Item& item) {
      if (item.idempotency_key == "sentinel")
        cancel();
      else
        ++handled;
      return Error();
    });
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    if (handled != n || !Is(e, ErrCanceled())) state.SkipWithError("not every item delivered");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A backlog of 100,000 pending sync items behind 100,000 done ones, for the counting benchmarks.
class CountsBacklog {
 public:
  static constexpr int kEach = 100000;
  CountsBacklog(benchmark::State& state, int storage)
      : dir_(storage), box_(MustOpen(dir_.db(), clock_)) {
    Backlog(state, *box_, "upload", kEach);
    Error e = box_->DB().ExecScript(Context(), "UPDATE items SET state = 'done'");
    if (e) state.SkipWithError(e.Text().c_str());
    Backlog(state, *box_, "upload", kEach, kEach);
  }
  Outbox& box() { return *box_; }

 private:
  Scratch dir_;
  RealClock clock_;
  std::unique_ptr<Outbox> box_;
};

void BM_OutboxCounts(benchmark::State& state) {
  CountsBacklog backlog(state, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto c = backlog.box().Counts(Context());
    if (!c || c->at(std::string(kPending)) != CountsBacklog::kEach)
      state.SkipWithError("wrong counts");
  }
}

void BM_OutboxCountPending(benchmark::State& state) {
  CountsBacklog backlog(state, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto c = backlog.box().CountPending(Context(), "sync:");
    if (!c || *c != CountsBacklog::kEach) state.SkipWithError("wrong count");
  }
}

// What Counts cost before the counts were kept: a GROUP BY over every item.
void BM_CountsByScan(benchmark::State& state) {
  CountsBacklog backlog(state, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::int64_t pending = 0;
    Error e = backlog.box().DB().Query(
        Context(), "SELECT state, COUNT(*) FROM items GROUP BY state", {}, [&](const db::Row& r) {
          if (r.Text(0) == kPending) pending = r.Int64(1);
          return Error();
        });
    if (e || pending != CountsBacklog::kEach) state.SkipWithError("wrong counts");
  }
}

// The reference: what Enqueue does, written directly against SQLite.
void Check(sqlite3* db, int rc, int want = SQLITE_OK) {
  if (rc != want) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

void BM_RawSqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    Scratch dir(static_cast<int>(state.range(0)));
    sqlite3* db = nullptr;
    Check(db, sqlite3_open_v2(("file:" + dir.db()).c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                  SQLITE_OPEN_NOMUTEX,
                              nullptr));
    Check(db, sqlite3_exec(db,
                           "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL;"
                           "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
                           "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY,"
                           " idempotency_key TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,"
                           " payload BLOB NOT NULL, state TEXT NOT NULL DEFAULT 'pending',"
                           " attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL,"
                           " last_error TEXT, created_at INTEGER NOT NULL,"
                           " updated_at INTEGER NOT NULL);"
                           "CREATE INDEX IF NOT EXISTS items_due ON items"
                           " (kind, state, next_attempt_at, id);",
                           nullptr, nullptr, nullptr));
    sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
    Check(db, sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr));
    Check(db, sqlite3_prepare_v2(
                  db,
                  "INSERT INTO items (idempotency_key, kind, payload, next_attempt_at, created_at,"
                  " updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (idempotency_key) DO NOTHING",
                  -1, &insert, nullptr));
    Check(db, sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr));
    const std::string& payload = Payload();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kItems; ++i) {
      std::string key = Key(i);
      std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      Check(db, sqlite3_step(begin), SQLITE_DONE);
      sqlite3_reset(begin);
      sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, "message", 7, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      for (int p = 4; p <= 6; ++p) sqlite3_bind_int64(insert, p, now);
      Check(db, sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
      Check(db, sqlite3_step(commit), SQLITE_DONE);
      sqlite3_reset(commit);
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Each iteration of these is thousands of durable commits: one says enough.
#define TOBRINEL_OUTBOX_BENCH(fn)     \
  BENCHMARK(fn)                       \
      ->UseManualTime()               \
      ->Iterations(1)                 \
      ->Unit(benchmark::kMillisecond) \
      ->ArgNames({"tmpfs"})           \
      ->Arg(kTmpfs)                   \
      ->Arg(kDisk)

TOBRINEL_OUTBOX_BENCH(BM_RawSqliteInsert);
TOBRINEL_OUTBOX_BENCH(BM_OutboxEnqueue);
BENCHMARK(BM_OutboxDeliver)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"tmpfs", "due"})
    ->ArgsProduct({{kTmpfs, kDisk}, {1000, 10000, 100000}});
#define TOBRINEL_COUNTS_BENCH(fn) \
  BENCHMARK(fn)->ArgNames({"tmpfs"})->Arg(kTmpfs)->Arg(kDisk)->Unit(benchmark::kMicrosecond)

TOBRINEL_COUNTS_BENCH(BM_OutboxCounts);
TOBRINEL_COUNTS_BENCH(BM_OutboxCountPending);
TOBRINEL_COUNTS_BENCH(BM_CountsByScan);

}  // namespace
}  // namespace tobrinel::outbox

BENCHMARK_MAIN();
