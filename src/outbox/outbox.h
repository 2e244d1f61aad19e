// The durable outbox: everything the agent sends to the server is stored here first, in the
// SQLite file "outbox.db", and handed to a delivery loop per kind that records the outcome
// (delivered, retried after a randomised exponential back-off, or failed for good).
//
// An item has a kind, an idempotency key of its producer's making and an opaque payload. A key is
// stored at most once, ever (until its done item is pruned): enqueueing a taken key returns the
// existing item's id. The uploader and the syncer keep their tables in the same file and use the
// outbox's DB handle and transactions, so a producer can store its own rows and an item in one
// transaction (WithTx + EnqueueTx).
//
// Thread-safety: every method may be called from any thread, except that at most one Run per kind
// may be active at a time (selection does not claim an item in the database, so two loops of one
// kind would deliver it twice; the workers of one Run share what they hold). Loops of different
// kinds run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "db/db.h"

namespace tobrinel::outbox {

// The state of an item: "pending", "done" or "dead".
using State = std::string;
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kDead = "dead";

// One queued item as a handler gets it.
struct Item {
  std::int64_t id = 0;
  std::string kind;
  std::string idempotency_key;
  std::string payload;        // opaque bytes (JSON in practice)
  std::int64_t attempts = 0;  // attempts finished before this one; 0 on the first delivery
  Time created_at;
};

// Delivers one item. No error: delivered. Permanent(err): retrying cannot help. Any other error:
// retry later. The handler should return soon after `ctx` ends; the outcome is then not recorded.
using Handler = std::function<Error(const Context& ctx, const Item& item)>;
// Attempt number (1 for the first retry) to the delay before it.
using Backoff = std::function<Duration(std::int64_t attempt)>;

// The detail that marks a permanent failure: As<PermanentError>(err).
struct PermanentError : ErrorDetail {};

// Wraps `err` to say that retrying cannot help. Text and identity of `err` are kept (Is finds it
// through the wrapper); IsPermanent finds the wrapper through further wrapping. Nil stays nil.
Error Permanent(const Error& err);
bool IsPermanent(const Error& err);

// How long done items are kept by the engine's pruner: long enough to answer what happened to
// an item for a week, short enough that the file does not grow with every item ever sent.
inline constexpr Duration kDoneRetention = std::chrono::hours(24 * 7);

// The default back-off: for attempt n, with d = min(2^min(n, 10) s, 900 s), a uniformly random
// delay in [d/2, d]. So 1-2 s for the first retry and 450-900 s from the tenth on.
Duration defaultBackoff(std::int64_t n);

struct EnqueueResult {
  std::int64_t id = 0;
  bool created = false;  // false: the key was taken; id is the existing item's
};

// Opens the database at `path` as a "file:" URI (db::Connection::FileURI escapes the path) with
// journal mode WAL, synchronous FULL, a busy timeout of 10000 ms and foreign keys on, and pings
// it. The file and its "-wal" and "-shm" companions are the owner's alone (0600). Failures read
// "outbox: open <path>: <cause>" and leave nothing open.
Result<std::unique_ptr<db::DB>> OpenDB(const std::string& path);

class Outbox {
 public:
  // Opens the database (OpenDB) and runs the schema script, which creates what is missing. A
  // schema failure closes the database and reads "outbox: schema: <cause>". A default Logger
  // discards everything. Stored times (Unix milliseconds) and the waits of Run come from `clock`,
  // which must outlive the Outbox.
  static Result<std::unique_ptr<Outbox>> Open(const std::string& path, log::Logger logger,
                                              Clock& clock);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The handle for the uploader and the syncer. It has exactly one connection, shared by all.
  db::DB& DB() { return *db_; }
  // Closes the database handle (after the running statement or transaction) and returns its error.
  Error Close();

  // EnqueueTx in a transaction of its own (WithTx): durable when it returns.
  Result<EnqueueResult> Enqueue(const Context& ctx, std::string_view kind, std::string_view key,
                                std::string_view payload);
  // Inserts the item in the caller's transaction; a new item is due at once. When the key is
  // taken, the existing item is left as it is (whatever its kind, payload or state) and nobody
  // is woken. Inside WithTx, the loop of the item's kind is woken after the commit.
  Result<EnqueueResult> EnqueueTx(const Context& ctx, db::Tx& tx, std::string_view kind,
                                  std::string_view key, std::string_view payload);
  // Runs fn in a new transaction and commits it. An error from fn rolls back and is returned as
  // it is; "outbox: begin: ..." and "outbox: commit: ..." otherwise. After the commit, the loops
  // of the kinds that got new items are woken.
  // REQUIRES: fn issues every statement through its Tx (the DB has one connection).
  Error WithTx(const Context& ctx, const std::function<Error(db::Tx&)>& fn);

  // The item and its state; db::ErrNoRows, unwrapped, for an unknown id.
  Result<std::pair<Item, State>> Get(const Context& ctx, std::int64_t id);
  // Items per state; states without items are absent. Reads a few rows of a table that triggers
  // keep current, however many items there are.
  Result<std::map<State, std::int64_t>> Counts(const Context& ctx);
  // Pending items whose key starts with `prefix` (an ASCII prefix). Read from the same table when
  // the prefix is empty or ends at its first ':' ("sync:"); any other prefix scans the table.
  Result<std::int64_t> CountPending(const Context& ctx, std::string_view prefix);
  // Removes done items last changed more than `age` ago (and, through the foreign keys, the
  // uploader's rows for them); returns how many. The item with the highest id stays whatever
  // its state: SQLite hands out the id after the highest one in the table, and a pruned highest
  // id given to a new item would make rows that still name the old item (the syncer's index)
  // name the new one.
  Result<std::int64_t> Prune(const Context& ctx, Duration age);
  // Prune(ctx, retention) at once and then every `every` (default: an hour), until `ctx` ends
  // (then it returns the context's error). Failures are logged and tried again at the next turn.
  Error RunPruner(const Context& ctx, Duration retention, Duration every = std::chrono::hours(1));
  // Makes every pending item of every kind dead with `reason` as its last error.
  Result<std::int64_t> DiscardPending(const Context& ctx, std::string_view reason);

  // The delivery loop of one kind: hands due items to `handler` in id order and records the
  // outcomes (written for a kill, not flushed to the disk each: one lost to a crash of the
  // machine leaves its item pending, to be delivered again); waits on the clock (at most 60 s when idle) and wakes early when an item of the
  // kind is committed. After a failed selection or an outcome that could not be recorded it
  // waits 1 s (or a wake-up) before trying again. Returns the context's error once `ctx` ends; a
  // handler that returns after that leaves its item untouched (pending, attempts unchanged).
  //
  // With `workers` above 1, that many items of the kind are delivered at a time, each by a
  // thread of the loop's own (joined before Run returns); items start in id order but may end
  // in any order, and an item is never handed to two workers at once. The handler must then be
  // safe to call from several threads.
  Error Run(const Context& ctx, const std::string& kind, const Handler& handler, int workers = 1);

  // Replaces the back-off function (defaultBackoff until then).
  void SetBackoff(Backoff f);

 private:
  friend struct OutboxTestPeer;

  Outbox(std::unique_ptr<db::DB> db, log::Logger logger, Clock& clock);

  // The next due item of `kind`, or how long to wait for one.
  struct Next {
    std::optional<Item> item;
    Duration wait{};
  };
  // Items in `busy` are being delivered by another worker of the loop and are left out.
  Result<Next> next(const Context& ctx, const std::string& kind,
                    const std::set<std::int64_t>& busy);
  // The due item of `kind` with the lowest id, if any, at `now` (Unix milliseconds).
  Result<std::optional<Item>> selectDue(const Context& ctx, const std::string& kind,
                                        std::int64_t now, const std::set<std::int64_t>& busy);
  // Run with several workers.
  Error runWorkers(const Context& ctx, const std::string& kind, const Handler& handler,
                   int workers);
  // Records the handler's outcome for `item` (on a background context).
  Error finish(const Item& item, const Error& err);
  // The wake signal of a kind, made on first use and kept for the life of the Outbox.
  Signal& wakeSignal(const std::string& kind);
  void notify(const std::string& kind);
  std::int64_t nowMillis();

  std::unique_ptr<db::DB> db_;
  log::Logger log_;
  Clock& clock_;

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Signal>, std::less<>> wake_;  // guarded by mu_
  // The kinds that got a new item in the transaction WithTx is running; absent outside one.
  std::optional<std::set<std::string, std::less<>>> tx_kinds_;  // guarded by mu_
  Backoff backoff_;                                             // guarded by mu_
};

}  // namespace tobrinel::outbox
