#include "outbox/outbox.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/select.h"
#include "base/text.h"

namespace tobrinel::outbox {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The most that is kept of a failure's text, in "last_error" and in the log. A failure may carry
// a server's answer, and an answer can be megabytes long.
constexpr std::size_t kMaxErrorText = 2048;

// The handler's outcome; an exception is an ordinary failure, so that one item whose data makes
// the handler throw (an allocation a hostile answer asked for, say) is retried later instead of
// ending the process, and the items behind it still go out.
Error Call(const Handler& handler, const Context& ctx, const Item& item) {
  try {
    return handler(ctx, item);
  } catch (const std::exception& e) {
    return Error(std::string("outbox: delivery threw: ") + e.what());
  } catch (...) {
    return Error("outbox: delivery threw an unknown exception");
  }
}

// Applied to the connection before anything else: waiting for other processes' locks first, so
// that switching to WAL waits too.
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 10000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA foreign_keys = ON;";

// Runs at every open and only creates what is missing; there is no schema version. It runs in
// one write transaction, so that a file from an older version gains the counts table, its
// initial contents and the triggers that keep it current without another process's writes
// slipping in between.
constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS items (
  id INTEGER PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  payload BLOB NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS items_due ON items (kind, state, next_attempt_at, id);
-- The pending items of a kind in id order, with the due time beside each id: the next due item
-- is found by reading from the front without visiting the table (see kSelectFront).
CREATE INDEX IF NOT EXISTS items_next ON items (kind, state, id, next_attempt_at);
-- Items per state and key class, kept by the triggers below, so that counting reads a few rows
-- however many items there are. The key class is the key up to and including its first ':'
-- ("sync:", "run:"), or '' for a key without one. Rows are never deleted: the table is empty
-- only while no item has ever been counted, which is how an older file is recognised and
-- counted once.
CREATE TABLE IF NOT EXISTS item_counts (
  state TEXT NOT NULL,
  key_class TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (state, key_class)
) WITHOUT ROWID;
INSERT INTO item_counts (state, key_class, n)
  SELECT state, substr(idempotency_key, 1, instr(idempotency_key, ':')), COUNT(*) FROM items
  WHERE NOT EXISTS (SELECT 1 FROM item_counts) GROUP BY 1, 2;
-- Every way a row enters, leaves or changes state. (A REPLACE conflict resolution would remove
-- rows without the delete trigger; nothing writes items that way.)
CREATE TRIGGER IF NOT EXISTS items_count_insert AFTER INSERT ON items BEGIN
  INSERT INTO item_counts (state, key_class, n)
  VALUES (NEW.state, substr(NEW.idempotency_key, 1, instr(NEW.idempotency_key, ':')), 1)
  ON CONFLICT (state, key_class) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS items_count_delete AFTER DELETE ON items BEGIN
  UPDATE item_counts SET n = n - 1
  WHERE state = OLD.state
    AND key_class = substr(OLD.idempotency_key, 1, instr(OLD.idempotency_key, ':'));
END;
CREATE TRIGGER IF NOT EXISTS items_count_update AFTER UPDATE OF state, idempotency_key ON items
WHEN OLD.state IS NOT NEW.state OR OLD.idempotency_key IS NOT NEW.idempotency_key BEGIN
  UPDATE item_counts SET n = n - 1
  WHERE state = OLD.state
    AND key_class = substr(OLD.idempotency_key, 1, instr(OLD.idempotency_key, ':'));
  INSERT INTO item_counts (state, key_class, n)
  VALUES (NEW.state, substr(NEW.idempotency_key, 1, instr(NEW.idempotency_key, ':')), 1)
  ON CONFLICT (state, key_class) DO UPDATE SET n = n + 1;
END;
COMMIT;
)sql";

constexpr std::string_view kInsert =
    "INSERT INTO items (idempotency_key, kind, payload, next_attempt_at, created_at, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (idempotency_key) DO NOTHING";
constexpr std::string_view kSelectID = "SELECT id FROM items WHERE idempotency_key = ?";
constexpr std::string_view kGet =
    "SELECT id, kind, idempotency_key, payload, attempts, created_at, state FROM items WHERE id = "
    "?";
// The next due item is the lowest id among the due ones. Two ways to find it, each cheap where
// the other is not:
//  - kSelectFront reads the first `span` pending items of the kind in id order from items_next,
//    due time included, without visiting the table. In a backlog of new items the very first one
//    is due: one entry read.
//  - kSelectDue reads every due item from items_due and sorts them by id. When many items wait
//    out a back-off (the server failing for a while), few are due at any moment.
// selectDue tries the front first and sorts the due items only once they are known to be fewer
// than the span (kCountDue stops counting there); otherwise it widens the span and tries again.
// So a selection reads about as many entries as the smaller of the two sets, items waiting ahead
// of the first due one and due items, and one entry in the common case. Every statement names
// its index: left to itself, the planner picks either index for either shape.
constexpr std::string_view kSelectFront =
    "SELECT id, kind, idempotency_key, payload, attempts, created_at FROM items\n"
    "WHERE id = (SELECT MIN(id) FROM (SELECT id, next_attempt_at FROM items INDEXED BY items_next\n"
    "  WHERE kind = ? AND state = 'pending' ORDER BY id LIMIT ?) WHERE next_attempt_at <= ?)";
constexpr std::string_view kCountDue =
    "SELECT COUNT(*) FROM (SELECT 1 FROM items INDEXED BY items_due\n"
    "  WHERE kind = ? AND state = 'pending' AND next_attempt_at <= ? LIMIT ?)";
constexpr std::string_view kSelectDue =
    "SELECT id, kind, idempotency_key, payload, attempts, created_at FROM items INDEXED BY "
    "items_due\n"
    "WHERE kind = ? AND state = 'pending' AND next_attempt_at <= ?\n"
    "ORDER BY id LIMIT 1";
// The same three with the items some workers of the loop are delivering left out (a JSON list
// of their ids), for a loop that delivers several at a time.
constexpr std::string_view kSelectFrontExcept =
    "SELECT id, kind, idempotency_key, payload, attempts, created_at FROM items\n"
    "WHERE id = (SELECT MIN(id) FROM (SELECT id, next_attempt_at FROM items INDEXED BY items_next\n"
    "  WHERE kind = ? AND state = 'pending' ORDER BY id LIMIT ?) WHERE next_attempt_at <= ?\n"
    "  AND id NOT IN (SELECT value FROM json_each(?)))";
constexpr std::string_view kCountDueExcept =
    "SELECT COUNT(*) FROM (SELECT 1 FROM items INDEXED BY items_due\n"
    "  WHERE kind = ? AND state = 'pending' AND next_attempt_at <= ?\n"
    "  AND id NOT IN (SELECT value FROM json_each(?)) LIMIT ?)";
constexpr std::string_view kSelectDueExcept =
    "SELECT id, kind, idempotency_key, payload, attempts, created_at FROM items INDEXED BY "
    "items_due\n"
    "WHERE kind = ? AND state = 'pending' AND next_attempt_at <= ?\n"
    "  AND id NOT IN (SELECT value FROM json_each(?))\n"
    "ORDER BY id LIMIT 1";
constexpr std::int64_t kFirstSpan = 64;
constexpr std::int64_t kSpanGrowth = 8;
constexpr std::string_view kCountStates =
    "SELECT state, SUM(n) FROM item_counts GROUP BY state HAVING SUM(n) > 0";
// An empty prefix is every class.
constexpr std::string_view kCountPendingClass =
    "SELECT ifnull(SUM(n), 0) FROM item_counts WHERE state = 'pending' AND (key_class = ?1 OR ?1 "
    "= '')";
constexpr std::string_view kCountPendingPrefix =
    "SELECT COUNT(*) FROM items WHERE state = 'pending' AND substr(idempotency_key, 1, ?) = ?";
constexpr std::string_view kSelectEarliest =
    "SELECT MIN(next_attempt_at) FROM items WHERE kind = ? AND state = 'pending'";
constexpr std::string_view kSelectEarliestExcept =
    "SELECT MIN(next_attempt_at) FROM items WHERE kind = ? AND state = 'pending'\n"
    "  AND id NOT IN (SELECT value FROM json_each(?))";
constexpr std::string_view kMarkDone =
    "UPDATE items SET state = 'done', attempts = attempts + 1, last_error = NULL, updated_at = ? "
    "WHERE id = ?";
constexpr std::string_view kMarkDead =
    "UPDATE items SET state = 'dead', attempts = attempts + 1, last_error = ?, updated_at = ? "
    "WHERE id = ?";
constexpr std::string_view kMarkRetry =
    "UPDATE items SET attempts = attempts + 1, last_error = ?, next_attempt_at = ?, updated_at = ? "
    "WHERE id = ?";

constexpr Duration kIdleWait = seconds(60);
constexpr Duration kMinWait = milliseconds(10);
constexpr Duration kSelectRetry = seconds(1);

std::int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

Time FromUnixMillis(std::int64_t ms) { return Time(milliseconds(ms)); }

// Columns: id, kind, idempotency_key, payload, attempts, created_at.
Item ScanItem(const db::Row& r) {
  return Item{r.Int64(0), r.Text(1), r.Text(2), r.Bytes(3), r.Int64(4), FromUnixMillis(r.Int64(5))};
}

Error ErrorOf(const Result<db::ExecResult>& r) { return r ? Error() : r.error(); }

}  // namespace

Error Permanent(const Error& err) {
  if (!err) return err;
  return Error::Typed(err.Text(), std::make_shared<PermanentError>(), err);
}

bool IsPermanent(const Error& err) { return As<PermanentError>(err) != nullptr; }

Duration defaultBackoff(std::int64_t n) {
  std::int64_t e = std::clamp<std::int64_t>(n, 0, 10);
  Duration d = std::min<Duration>(seconds(std::int64_t{1} << e), seconds(900));
  Duration h = d / 2;
  // The jitter only spreads retries out; it needs no stronger source than this.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> jitter(0, h.count());
  std::lock_guard<std::mutex> l(mu);
  return h + Duration(jitter(rng));
}

Result<std::unique_ptr<db::DB>> OpenDB(const std::string& path) {
  auto fail = [&path](const Error& cause) {
    return Fail(Error::WrapText("outbox: open " + path + ": " + cause.Text(), cause));
  };
  auto conn = db::Connection::Open(db::Connection::FileURI(path));
  if (!conn) return fail(conn.error());
  // SQLite creates the file with the process's default mode and gives the -wal and -shm files
  // the mode of the database file: made owner-only before the journal mode is set, all three
  // are. Files left by an older build are tightened the same way.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::permissions(
        ToPath(path + suffix),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  }
  if (Error e = conn->ExecScript(kPragmas)) return fail(e);
  auto handle = std::make_unique<db::DB>(std::move(*conn));
  if (Error e = handle->Ping(Context())) {
    (void)handle->Close();
    return fail(e);
  }
  return handle;
}

Outbox::Outbox(std::unique_ptr<db::DB> db, log::Logger logger, Clock& clock)
    : db_(std::move(db)), log_(std::move(logger)), clock_(clock), backoff_(defaultBackoff) {}

Outbox::~Outbox() = default;

Result<std::unique_ptr<Outbox>> Outbox::Open(const std::string& path, log::Logger logger,
                                             Clock& clock) {
  auto handle = OpenDB(path);
  if (!handle) return Fail(handle.error());
  if (Error e = (*handle)->ExecScript(Context(), kSchema)) {
    (void)(*handle)->Close();
    return Fail(Wrap("outbox: schema", e));
  }
  return std::unique_ptr<Outbox>(new Outbox(std::move(*handle), std::move(logger), clock));
}

Error Outbox::Close() { return db_->Close(); }

std::int64_t Outbox::nowMillis() { return UnixMillis(clock_.Now()); }

Result<EnqueueResult> Outbox::Enqueue(const Context& ctx, std::string_view kind,
                                      std::string_view key, std::string_view payload) {
  Result<EnqueueResult> out;
  Error e = WithTx(ctx, [&](db::Tx& tx) {
    out = EnqueueTx(ctx, tx, kind, key, payload);
    return out ? Error() : out.error();
  });
  if (e) return Fail(e);
  return out;
}

Result<EnqueueResult> Outbox::EnqueueTx(const Context& ctx, db::Tx& tx, std::string_view kind,
                                        std::string_view key, std::string_view payload) {
  if (ctx.Canceled()) return Fail(Wrap("outbox: enqueue", ctx.Err()));
  std::int64_t now = nowMillis();
  auto r = tx.Exec(kInsert, {key, kind, db::Blob{payload}, now, now, now});
  if (!r) return Fail(Wrap("outbox: enqueue", r.error()));
  if (r->rows_affected == 1) {
    std::lock_guard<std::mutex> l(mu_);
    if (tx_kinds_) tx_kinds_->emplace(kind);
    return EnqueueResult{r->last_insert_id, true};
  }
  EnqueueResult existing;
  Error e = tx.QueryRow(kSelectID, {key}, [&](const db::Row& row) {
    existing.id = row.Int64(0);
    return Error();
  });
  if (e) return Fail(e);
  return existing;
}

Error Outbox::WithTx(const Context& ctx, const std::function<Error(db::Tx&)>& fn) {
  auto tx = db_->Begin(ctx);
  if (!tx) return Wrap("outbox: begin", tx.error());
  {
    std::lock_guard<std::mutex> l(mu_);
    tx_kinds_.emplace();
  }
  Error e = fn(*tx);
  std::set<std::string, std::less<>> kinds;
  {
    // Taken while the transaction still holds the connection: once it commits, the next
    // transaction may start collecting at once.
    std::lock_guard<std::mutex> l(mu_);
    kinds = std::move(*tx_kinds_);
    tx_kinds_.reset();
  }
  if (e) {
    (void)tx->Rollback();
    return e;
  }
  if (Error c = tx->Commit()) return Wrap("outbox: commit", c);
  for (const auto& kind : kinds) notify(kind);
  return Error();
}

Result<std::pair<Item, State>> Outbox::Get(const Context& ctx, std::int64_t id) {
  std::pair<Item, State> out;
  Error e = db_->QueryRow(ctx, kGet, {id}, [&](const db::Row& r) {
    out = {ScanItem(r), r.Text(6)};
    return Error();
  });
  if (e) return Fail(e);
  return out;
}

Result<std::map<State, std::int64_t>> Outbox::Counts(const Context& ctx) {
  std::map<State, std::int64_t> out;
  Error e = db_->Query(ctx, kCountStates, {}, [&](const db::Row& r) {
    out[r.Text(0)] = r.Int64(1);
    return Error();
  });
  if (e) return Fail(e);
  return out;
}

Result<std::int64_t> Outbox::CountPending(const Context& ctx, std::string_view prefix) {
  std::int64_t n = 0;
  auto scan = [&n](const db::Row& r) {
    n = r.Int64(0);
    return Error();
  };
  // A prefix that is a whole key class (or empty) is counted from item_counts; any other by
  // scanning the items.
  Error e;
  if (auto colon = prefix.find(':'); prefix.empty() || colon == prefix.size() - 1) {
    e = db_->QueryRow(ctx, kCountPendingClass, {prefix}, scan);
  } else {
    e = db_->QueryRow(ctx, kCountPendingPrefix, {static_cast<std::int64_t>(prefix.size()), prefix},
                      scan);
  }
  if (e) return Fail(e);
  return n;
}

Result<std::int64_t> Outbox::Prune(const Context& ctx, Duration age) {
  auto r = db_->Exec(ctx,
                     "DELETE FROM items WHERE state = 'done' AND updated_at < ? AND id < (SELECT "
                     "MAX(id) FROM items)",
                     {UnixMillis(clock_.Now() - age)});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Error Outbox::RunPruner(const Context& ctx, Duration retention, Duration every) {
  for (;;) {
    if (ctx.Canceled()) return ctx.Err();
    auto n = Prune(ctx, retention);
    if (!n) {
      if (ctx.Canceled()) return ctx.Err();
      log_.Warn("outbox: prune done items", {{"err", n.error()}});
    } else if (*n > 0) {
      log_.Info("outbox: pruned done items", {{"count", *n}});
    }
    if (Error e = Sleep(ctx, clock_, every)) return e;
  }
}

Result<std::int64_t> Outbox::DiscardPending(const Context& ctx, std::string_view reason) {
  auto r = db_->Exec(
      ctx,
      "UPDATE items SET state = 'dead', last_error = ?, updated_at = ? WHERE state = 'pending'",
      {reason, nowMillis()});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Signal& Outbox::wakeSignal(const std::string& kind) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = wake_.find(kind);
  if (it == wake_.end()) it = wake_.emplace(kind, std::make_unique<Signal>()).first;
  return *it->second;
}

void Outbox::notify(const std::string& kind) { wakeSignal(kind).Notify(); }

void Outbox::SetBackoff(Backoff f) {
  std::lock_guard<std::mutex> l(mu_);
  backoff_ = f ? std::move(f) : Backoff(defaultBackoff);
}

namespace {

// The ids as a JSON list, for json_each.
std::string IdList(const std::set<std::int64_t>& ids) {
  std::string out = "[";
  for (std::int64_t id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "]";
}

}  // namespace

Result<std::optional<Item>> Outbox::selectDue(const Context& ctx, const std::string& kind,
                                              std::int64_t now,
                                              const std::set<std::int64_t>& busy) {
  std::optional<Item> item;
  auto scan = [&item](const db::Row& r) {
    item = ScanItem(r);
    return Error();
  };
  const std::string except = IdList(busy);
  for (std::int64_t span = kFirstSpan;; span *= kSpanGrowth) {
    Error e = busy.empty()
                  ? db_->QueryRow(ctx, kSelectFront, {kind, span, now}, scan)
                  : db_->QueryRow(ctx, kSelectFrontExcept, {kind, span, now, except}, scan);
    if (!e) return item;
    if (!Is(e, db::ErrNoRows())) return Fail(e);
    std::int64_t due = 0;
    auto count = [&due](const db::Row& r) {
      due = r.Int64(0);
      return Error();
    };
    e = busy.empty() ? db_->QueryRow(ctx, kCountDue, {kind, now, span}, count)
                     : db_->QueryRow(ctx, kCountDueExcept, {kind, now, except, span}, count);
    if (e) return Fail(e);
    if (due == 0) return item;
    if (due < span) {
      e = busy.empty() ? db_->QueryRow(ctx, kSelectDue, {kind, now}, scan)
                       : db_->QueryRow(ctx, kSelectDueExcept, {kind, now, except}, scan);
      if (e && !Is(e, db::ErrNoRows())) return Fail(e);
      return item;
    }
  }
}

Result<Outbox::Next> Outbox::next(const Context& ctx, const std::string& kind,
                                  const std::set<std::int64_t>& busy) {
  std::int64_t now = nowMillis();
  Next out;
  auto due = selectDue(ctx, kind, now, busy);
  if (!due) return Fail(due.error());
  if (*due) {
    out.item = std::move(*due);
    return out;
  }
  std::optional<std::int64_t> earliest;
  auto scan = [&](const db::Row& r) {
    if (!r.IsNull(0)) earliest = r.Int64(0);
    return Error();
  };
  Error e = busy.empty() ? db_->QueryRow(ctx, kSelectEarliest, {kind}, scan)
                         : db_->QueryRow(ctx, kSelectEarliestExcept, {kind, IdList(busy)}, scan);
  if (e) return Fail(e);
  out.wait = earliest ? std::max<Duration>(milliseconds(*earliest - now), kMinWait) : kIdleWait;
  return out;
}

Error Outbox::finish(const Item& item, const Error& err) {
  // Recorded even while the loop's context is ending. An outcome is not waited for on the disk:
  // it survives a kill at once, and one lost to a crash of the machine leaves the item pending,
  // so it is delivered again, as after a kill between the delivery and its record. A flush per
  // outcome would make the disk, not the server, the limit of how many items go out a second.
  const Context bg;
  constexpr auto kLazy = db::Durability::kProcess;
  Time now = clock_.Now();
  std::int64_t now_ms = UnixMillis(now);
  if (!err) return ErrorOf(db_->Exec(bg, kMarkDone, {now_ms, item.id}, kLazy));
  const std::string text = Excerpt(err.Text(), kMaxErrorText);
  if (IsPermanent(err)) {
    log_.Warn("outbox: item failed permanently",
              {{"id", item.id}, {"kind", item.kind}, {"err", text}});
    return ErrorOf(db_->Exec(bg, kMarkDead, {text, now_ms, item.id}, kLazy));
  }
  Backoff backoff;
  {
    std::lock_guard<std::mutex> l(mu_);
    backoff = backoff_;
  }
  std::int64_t attempt = item.attempts + 1;
  Duration delay = backoff(attempt);
  log_.Warn("outbox: delivery failed, will retry", {{"id", item.id},
                                                    {"kind", item.kind},
                                                    {"attempt", attempt},
                                                    {"retry_in", delay},
                                                    {"err", text}});
  return ErrorOf(
      db_->Exec(bg, kMarkRetry, {text, UnixMillis(now + delay), now_ms, item.id}, kLazy));
}

Error Outbox::Run(const Context& ctx, const std::string& kind, const Handler& handler,
                  int workers) {
  if (workers > 1) return runWorkers(ctx, kind, handler, workers);
  Signal& wake = wakeSignal(kind);
  for (;;) {
    if (ctx.Canceled()) return ctx.Err();
    Duration wait = kSelectRetry;
    auto n = next(ctx, kind, {});
    if (!n) {
      if (ctx.Canceled()) return ctx.Err();
      log_.Error("outbox: select next item", {{"kind", kind}, {"err", n.error()}});
    } else if (n->item) {
      Error err = Call(handler, ctx, *n->item);
      // The outcome of an interrupted attempt is not recorded: the item stays pending with its
      // attempts unchanged and is the first one the next loop delivers.
      if (ctx.Canceled()) return ctx.Err();
      Error e = finish(*n->item, err);
      if (!e) continue;
      // The item is still due: delivering it again at once would spin while the disk is full.
      log_.Error("outbox: record result", {{"id", n->item->id}, {"err", e}});
    } else {
      wait = n->wait;
    }
    auto timer = clock_.NewTimer(wait);
    int got = Select(ctx, {On(timer->Done()), On(wake)});
    timer->Stop();
    if (got < 0) return ctx.Err();
  }
}

// Several workers share the loop's work. Each takes the lowest due item that no other worker
// holds (taking is serialised by `mu`, and the item is held until its outcome is recorded, so no
// item is ever delivered twice at once), and wakes the next idle worker when it took one: a
// wake-up is a single token, and a burst of new items must set every worker going, not one.
Error Outbox::runWorkers(const Context& ctx, const std::string& kind, const Handler& handler,
                         int workers) {
  Signal& wake = wakeSignal(kind);
  std::mutex mu;
  std::set<std::int64_t> busy;  // guarded by mu
  auto work = [&] {
    for (;;) {
      if (ctx.Canceled()) return;
      Duration wait = kSelectRetry;
      Result<Next> n;
      {
        std::lock_guard<std::mutex> l(mu);
        n = next(ctx, kind, busy);
        if (n && n->item) busy.insert(n->item->id);
      }
      if (!n) {
        if (ctx.Canceled()) return;
        log_.Error("outbox: select next item", {{"kind", kind}, {"err", n.error()}});
      } else if (n->item) {
        wake.Notify();
        Error err = Call(handler, ctx, *n->item);
        const std::int64_t id = n->item->id;
        auto release = [&] {
          std::lock_guard<std::mutex> l(mu);
          busy.erase(id);
        };
        if (ctx.Canceled()) return release();
        Error e = finish(*n->item, err);
        if (!e) {
          release();
          continue;
        }
        // Still due, and held through the wait below: no other worker delivers it again at
        // once while the disk is full.
        log_.Error("outbox: record result", {{"id", id}, {"err", e}});
        auto timer = clock_.NewTimer(wait);
        (void)Select(ctx, {On(timer->Done())});
        timer->Stop();
        release();
        continue;
      } else {
        wait = n->wait;
      }
      auto timer = clock_.NewTimer(wait);
      int got = Select(ctx, {On(timer->Done()), On(wake)});
      timer->Stop();
      if (got < 0) return;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return ctx.Err();
}

}  // namespace tobrinel::outbox
