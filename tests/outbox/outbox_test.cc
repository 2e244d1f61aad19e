/*
 * Runs the outbox against real SQLite files in a temporary directory, with a recording clock that
 * moves when a test advances it, so that back-off and retention take no real time. The fixture
 * opens the box, a Loop runs Outbox::Run on its own thread, and Deliveries collects what the
 * handler was given. A typical test enqueues, drops the leftover wake-up, starts the loop and uses
 * the clock's recorded waits to know that the loop has finished its work before it reads the
 * table. What a handler captures is declared before its Loop, whose destructor joins the thread.
 */
#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/select.h"
#include "testing/testing.h"

namespace tobrinel::outbox {

// Reads the wake signals the outbox keeps per kind.
struct OutboxTestPeer {
  // Takes the kind's pending wake-up, if there is one.
  static bool Woken(Outbox& o, const std::string& kind) { return o.wakeSignal(kind).TryTake(); }
  // What the loop of `kind` would do now: deliver an item or wait.
  static Result<Outbox::Next> Next(Outbox& o, const std::string& kind) {
    // Calls the selection step directly, with no thread or handler, so that its choice can be
    // compared with the table.
    return o.next(Context(), kind, {});
  }
};

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;
using testing::WaitFor;

using testing::LogSink;
using testing::RecordingClock;

// Whole milliseconds since the epoch, the unit of the table's time columns.
std::int64_t Millis(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// One Run in a thread of its own; the destructor ends it.
class Loop {
 public:
  // The kind and the handler move into the thread's closure, because the parameters are gone once
  // the constructor returns. The outbox is held by reference and has to outlive the loop. The
  // thread also keeps `this`, so a Loop must stay where it was built.
  Loop(Outbox& o, std::string kind, Handler h, int workers = 1) {
    auto [ctx, cancel] = WithCancel(Context());
    // Set before the thread starts, which reads ctx_ through `this`.
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this, &o, kind = std::move(kind), h = std::move(h), workers] {
      result_ = o.Run(ctx_, kind, h, workers);
      done_.Fire();
    });
  }
  ~Loop() { (void)Stop(); }
  // Cancels the loop's context and returns what Run returned.
  Error Stop() {
    // The cancel has to come before the join, since Run goes on until its context ends. The join
    // also makes result_ readable here without a lock. A second call, such as the destructor's
    // after an explicit Stop, skips the join and returns the same error.
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  Event& Done() { return done_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  Error result_;
  Event done_;
  std::thread thread_;
};

// What a handler was given, in order.
class Deliveries {
 public:
  // Called from the loop's workers while the test thread reads, hence the lock in each method.
  void Add(const Item& item) {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(item);
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  // Returns a copy, so the test can look at it unlocked while further deliveries come in.
  std::vector<Item> Items() {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
  }
  // At least n, because more items may arrive between two polls. A test that needs an exact number
  // checks the size afterwards.
  bool WaitSize(std::size_t n) {
    return WaitFor([&] { return Size() >= n; });
  }

 private:
  std::mutex mu_;
  std::vector<Item> items_;
};

// Gives each test an empty database of its own, opened through the same path, clock and log sink
// that a later Reopen uses.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Also opens a different file when a test has changed path_ first. Its assertions leave this
  // helper only, not the test that called it.
  void Reopen() {
    if (box_) {
      // An Error is true when it holds a failure, so ASSERT_FALSE means that closing worked. A
      // Result is the other way round: true when it holds a value.
      ASSERT_FALSE(box_->Close());
    }
    // The old outbox is gone before the file is opened again, so the two never overlap.
    box_.reset();
    auto o =
        Outbox::Open(path_, log::Logger(log::NewJSONHandler(sink_, log::Level::Debug)), clock_);
    ASSERT_TRUE(o) << o.error();
    box_ = std::move(*o);
  }

  // A failure is recorded, but the test goes on with a default result. Use box_->Enqueue directly
  // where a failure is expected.
  EnqueueResult Enqueue(std::string_view kind, std::string_view key,
                        std::string_view payload = "{}") {
    auto r = box_->Enqueue(Context(), kind, key, payload);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : EnqueueResult{};
  }

  // As with Enqueue, a missing row marks the test as failed and yields an empty pair; tests that
  // expect no row call box_->Get themselves.
  std::pair<Item, State> Get(std::int64_t id) {
    auto r = box_->Get(Context(), id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::pair<Item, State>{};
  }

  // One text column of one row of items.
  std::string Column(std::int64_t id, const std::string& column) {
    std::string out;
    // The column goes into the SQL as text, so an expression such as typeof(payload) works too.
    // Numbers come back as text, 2 as "2", and a null as the word NULL, which keeps it apart from
    // an empty string.
    Error e = box_->DB().QueryRow(Context(),
                                  "SELECT ifnull(CAST(" + column +
                                      " AS TEXT), 'NULL') FROM items "
                                      "WHERE id = ?",
                                  {id}, [&](const db::Row& r) {
                                    out = r.Text(0);
                                    return Error();
                                  });
    EXPECT_FALSE(e) << e;
    return out;
  }

  // Takes several statements separated by semicolons. They go straight to the database and not
  // through Enqueue, so a test can put rows into states that it could otherwise reach only by
  // running a loop.
  void Exec(const std::string& sql) {
    Error e = box_->DB().ExecScript(Context(), sql);
    ASSERT_FALSE(e) << e;
  }

  // The order of the names is the order of the columns in the index, and the tests compare it. An
  // unknown index gives an empty list.
  std::vector<std::string> IndexColumns(const std::string& index) {
    std::vector<std::string> out;
    Error e = box_->DB().Query(Context(), "SELECT name FROM pragma_index_info(?)", {index},
                               [&](const db::Row& r) {
                                 out.push_back(r.Text(0));
                                 return Error();
                               });
    EXPECT_FALSE(e) << e;
    return out;
  }

  std::int64_t QueryInt(const std::string& sql, db::Args args = {}) {
    // Starts at -1, so that a failed query cannot pass for a count of zero.
    std::int64_t n = -1;
    Error e = box_->DB().QueryRow(Context(), sql, args, [&](const db::Row& r) {
      n = r.Int64(0);
      return Error();
    });
    EXPECT_FALSE(e) << e;
    return n;
  }

  // Counts and CountPending agree with counting the items themselves.
  void ExpectCountsMatchTheItems() {
    std::map<State, std::int64_t> truth;
    // GROUP BY yields no row for a state without items, so Counts has to leave such states out as
    // well for the maps to be equal.
    ASSERT_FALSE(box_->DB().Query(Context(), "SELECT state, COUNT(*) FROM items GROUP BY state", {},
                                  [&](const db::Row& r) {
                                    truth[r.Text(0)] = r.Int64(1);
                                    return Error();
                                  }));
    EXPECT_EQ(box_->Counts(Context()).value(), truth);
    // The prefixes cover the special cases: the empty one matches all keys, "syn" and "sync:p" do
    // not end at a colon, and "nokey" matches nothing.
    for (std::string prefix : {"", "sync:", "run:", "syn", "sync:p", "nokey"}) {
      // The expected number compares the first characters of the key literally. With LIKE, a % or
      // _ in a prefix would act as a wildcard.
      EXPECT_EQ(box_->CountPending(Context(), prefix).value(),
                QueryInt("SELECT COUNT(*) FROM items WHERE state = 'pending' AND "
                         "substr(idempotency_key, 1, length(?1)) = ?1",
                         {prefix}))
          << "prefix '" << prefix << "'";
    }
  }

  // Takes the signal it reports, so a second call gives false unless something has signalled in
  // between. Tests rely on this to tell one wake-up from the next.
  bool Woken(const std::string& kind) { return OutboxTestPeer::Woken(*box_, kind); }
  // Drops the wake-up that enqueueing before the loop started left behind, so that the loop's
  // first wait is not cut short by it and the waits a test counts are the ones it caused.
  void DropWakeUp(const std::string& kind) { (void)Woken(kind); }

  // Declared before path_, whose initialiser joins a name to it.
  TempDir dir_;
  std::string path_ = dir_.Join("outbox.db");
  RecordingClock clock_;
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  // Declared last and so destroyed first, while the clock, the sink and the directory it uses
  // still exist.
  std::unique_ptr<Outbox> box_;
};

TEST_F(OutboxTest, OpenCreatesTheSchemaAndSetsThePragmas) {
  std::vector<std::string> columns;
  // notnull is in quotes because SQLite also knows it as an operator.
  ASSERT_FALSE(box_->DB().Query(
      Context(),
      "SELECT name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info('items')",
      {}, [&](const db::Row& r) {
        // One string per column: name, type, not-null flag, default and key flag. An empty default
        // leaves two spaces in a row, as in "id INTEGER 0  1", and a text default keeps its SQL
        // quotes.
        columns.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + " " +
                          r.Text(4));
        return Error();
      }));
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "id INTEGER 0  1", "idempotency_key TEXT 1  0", "kind TEXT 1  0",
                         "payload BLOB 1  0", "state TEXT 1 'pending' 0", "attempts INTEGER 1 0 0",
                         "next_attempt_at INTEGER 1  0", "last_error TEXT 0  0",
                         "created_at INTEGER 1  0", "updated_at INTEGER 1  0"}));
  // With kind and state fixed, this order lists items by due time and, where times are equal, by
  // id.
  EXPECT_EQ(IndexColumns("items_due"),
            (std::vector<std::string>{"kind", "state", "next_attempt_at", "id"}));

  std::vector<std::string> pragmas;
  for (const char* p : {"journal_mode", "synchronous", "busy_timeout", "foreign_keys"}) {
    ASSERT_FALSE(
        box_->DB().QueryRow(Context(), std::string("PRAGMA ") + p, {}, [&](const db::Row& r) {
          pragmas.push_back(r.Text(0));
          return Error();
        }));
  }
  // In SQLite's terms: write-ahead log, synchronous FULL, ten seconds of waiting for a lock, and
  // foreign keys enforced. The cascade in CountsPruneAndDiscard depends on the last one.
  EXPECT_EQ(pragmas, (std::vector<std::string>{"wal", "2", "10000", "1"}));

  // The schema script runs again at the next open and keeps what is there.
  auto id = Enqueue("message", "k1").id;
  Reopen();
  EXPECT_EQ(Get(id).first.idempotency_key, "k1");
}

TEST_F(OutboxTest, PathsWithUriCharactersOpenTheirOwnFile) {
  // A user name such as "50% #1" ends up in the data directory's path.
  const std::string odd = dir_.Join("50% #1 x");
  ASSERT_FALSE(MkdirAll(odd));
  const std::string path = JoinPath(odd, "outbox.db");
  auto box = Outbox::Open(path, log::Logger(), clock_);
  ASSERT_TRUE(box) << box.error();
  ASSERT_TRUE((*box)->Enqueue(Context(), "message", "odd-key", "{}"));
  // Destroys this outbox before the file system is checked.
  box->reset();
  EXPECT_TRUE(std::filesystem::exists(ToPath(path)));
  // Read as a URI, the path would end at the #, and the database would land in a file called "50%
  // ".
  EXPECT_FALSE(std::filesystem::exists(ToPath(dir_.Join("50% "))));
}

TEST_F(OutboxTest, TheDatabaseAndItsCompanionFilesAreTheOwnersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits; the profile's access list guards them";
#else
  namespace fs = std::filesystem;
  // Compares the whole mode, so a missing owner bit fails as well as an extra one for group or
  // others.
  auto check = [&] {
    Enqueue("message", "k" + std::to_string(Millis(clock_.Now())));  // writes the -wal file
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(fs::exists(path_ + suffix)) << suffix;
      EXPECT_EQ(fs::status(path_ + suffix).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << suffix;
    }
  };
  check();
  // A file that an older build left readable to others is tightened at the next open.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  Reopen();
  // A later time gives check a new key. With the old one the enqueue would find the existing item
  // and store nothing.
  clock_.fake.Advance(seconds(1));
  check();
#endif
}

TEST_F(OutboxTest, OpenFailuresNameThePathAndTheCause) {
  // SQLite creates a missing file but not a missing directory, so this fails in the open itself.
  const std::string nodir = dir_.Join("missing") + "/outbox.db";
  auto a = Outbox::Open(nodir, log::Logger(), clock_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "outbox: open " + nodir + ": db: open: unable to open database file");

  const std::string junk = dir_.Join("junk.db");
  // SQLite looks at a file's content when the first statement runs. That is why the message below
  // says "db: exec" where the missing directory gave "db: open".
  ASSERT_FALSE(WriteFileAtomic(junk, std::string(4096, 'x')));
  auto b = Outbox::Open(junk, log::Logger(), clock_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "outbox: open " + junk + ": db: exec: file is not a database");

  // A table of the same name that lacks the indexed columns fails the schema script.
  const std::string other = dir_.Join("other.db");
  {
    // The inner block closes this handle before the outbox opens the same file.
    auto h = OpenDB(other);
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE((*h)->ExecScript(Context(), "CREATE TABLE items (x INTEGER)"));
  }
  auto c = Outbox::Open(other, log::Logger(), clock_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "outbox: schema: db: exec: no such column: kind");
  // The SQLite error can still be found by its type beneath the added text.
  ASSERT_NE(As<db::SqliteError>(c.error()), nullptr);
}

TEST_F(OutboxTest, EnqueueStoresAPendingItemDueNow) {
  // The length is given because the text holds a zero byte, where a plain C string would end:
  // seven characters of JSON, the zero and 0xff make nine. The last byte is not valid UTF-8, so
  // the payload has to be kept as raw bytes.
  const std::string payload("{\"a\":1}\0\xff", 9);
  auto r = Enqueue("message", "run:1:step:1", payload);
  EXPECT_TRUE(r.created);
  EXPECT_GT(r.id, 0);
  auto [item, state] = Get(r.id);
  EXPECT_EQ(state, kPending);
  EXPECT_EQ(item.id, r.id);
  EXPECT_EQ(item.kind, "message");
  EXPECT_EQ(item.idempotency_key, "run:1:step:1");
  EXPECT_EQ(item.payload, payload);
  EXPECT_EQ(item.attempts, 0);
  EXPECT_EQ(item.created_at, clock_.Now());
  const std::string now = std::to_string(Millis(clock_.Now()));
  // Equal to the current time, which makes the item due at once.
  EXPECT_EQ(Column(r.id, "next_attempt_at"), now);
  EXPECT_EQ(Column(r.id, "created_at"), now);
  EXPECT_EQ(Column(r.id, "updated_at"), now);
  EXPECT_EQ(Column(r.id, "last_error"), "NULL");
  EXPECT_EQ(Column(r.id, "typeof(payload)"), "blob");

  // The table holds one item, so the next id has no row. SameAs asks for the very no-rows error
  // and not one with the same text.
  auto missing = box_->Get(Context(), r.id + 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(db::ErrNoRows()));
}

TEST_F(OutboxTest, AKeyIsStoredOnceAndOnlyItsFirstEnqueueWakes) {
  auto first = Enqueue("message", "k", "first");
  EXPECT_TRUE(first.created);
  EXPECT_TRUE(Woken("message"));

  // Keys are unique across kinds. The second call names another kind and payload, yet it gets the
  // first item's id and changes nothing.
  auto second = Enqueue("upload", "k", "second");
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.id, first.id);
  EXPECT_FALSE(Woken("message"));
  EXPECT_FALSE(Woken("upload"));
  auto [item, state] = Get(first.id);
  EXPECT_EQ(item.kind, "message");
  EXPECT_EQ(item.payload, "first");
  EXPECT_EQ(box_->Counts(Context()).value(), (std::map<State, std::int64_t>{{"pending", 1}}));

  // Done and dead items keep their keys, untouched.
  auto done = Enqueue("message", "done-key");
  auto dead = Enqueue("message", "dead-key");
  // Sets the states by SQL, since no loop runs here to finish the items.
  Exec(
      "UPDATE items SET state = 'done' WHERE idempotency_key = 'done-key';"
      "UPDATE items SET state = 'dead' WHERE idempotency_key = 'dead-key';");
  (void)Woken("message");
  // A finished item still blocks its key, so a producer that repeats an enqueue cannot cause a
  // second delivery.
  for (auto [key, id, want] :
       {std::tuple{"done-key", done.id, "done"}, std::tuple{"dead-key", dead.id, "dead"}}) {
    auto again = Enqueue("message", key);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.id, id);
    EXPECT_EQ(Get(id).second, want);
  }
  EXPECT_FALSE(Woken("message"));
}

TEST_F(OutboxTest, WithTxWakesTheKindsOfNewItemsOnlyAfterTheCommit) {
  // Stands for a producer's own data, which has to be committed or rolled back together with the
  // items.
  Exec("CREATE TABLE own (name TEXT)");
  Error e = box_->WithTx(Context(), [&](db::Tx& tx) {
    EXPECT_TRUE(tx.Exec("INSERT INTO own VALUES (?)", {"row of the producer"}));
    EXPECT_TRUE(box_->EnqueueTx(Context(), tx, "message", "m1", "{}"));
    EXPECT_TRUE(box_->EnqueueTx(Context(), tx, "message", "m2", "{}"));
    EXPECT_TRUE(box_->EnqueueTx(Context(), tx, "upload", "u1", "{}"));
    // A loop woken here would look before the commit, find nothing and go back to sleep with its
    // signal used up.
    EXPECT_FALSE(Woken("message"));
    EXPECT_FALSE(Woken("upload"));
    return Error();
  });
  ASSERT_FALSE(e) << e;
  EXPECT_TRUE(Woken("message"));
  EXPECT_TRUE(Woken("upload"));
  EXPECT_FALSE(Woken("other"));

  // A failing fn rolls everything back, its error comes back as it is, and nobody is woken.
  const Error boom("producer failed");
  e = box_->WithTx(Context(), [&](db::Tx& tx) {
    EXPECT_TRUE(tx.Exec("INSERT INTO own VALUES (?)", {"rolled back"}));
    EXPECT_TRUE(box_->EnqueueTx(Context(), tx, "message", "m3", "{}"));
    return boom;
  });
  EXPECT_TRUE(e.SameAs(boom)) << e;
  EXPECT_FALSE(Woken("message"));
  // m1, m2 and u1 from the first transaction; m3 went with the rollback.
  EXPECT_EQ(box_->Counts(Context()).value(), (std::map<State, std::int64_t>{{"pending", 3}}));
  std::int64_t own = 0;
  ASSERT_FALSE(
      box_->DB().QueryRow(Context(), "SELECT COUNT(*) FROM own", {}, [&](const db::Row& r) {
        own = r.Int64(0);
        return Error();
      }));
  EXPECT_EQ(own, 1);

  // An enqueue that fails is wrapped; the transaction it was in is the caller's to end.
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before use, so each call below fails at its first look at the context.
  cancel();
  auto r = box_->Enqueue(ctx, "message", "m4", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "outbox: begin: context canceled");
  // The transaction itself has a live context and the cancelled one goes to EnqueueTx alone. The
  // error therefore says "enqueue", where Enqueue, which begins its own transaction, failed at
  // "begin".
  e = box_->WithTx(Context(), [&](db::Tx& tx) {
    auto in = box_->EnqueueTx(ctx, tx, "message", "m4", "{}");
    EXPECT_FALSE(in);
    return in ? Error() : in.error();
  });
  EXPECT_EQ(e.Text(), "outbox: enqueue: context canceled");
  EXPECT_TRUE(Is(e, ErrCanceled()));
}

TEST_F(OutboxTest, RunDeliversDueItemsInIdOrderAndMarksThemDone) {
  for (auto key : {"a", "b", "c"}) Enqueue("message", key, std::string("payload ") + key);
  Enqueue("upload", "not this kind");
  DropWakeUp("message");
  Deliveries got;
  Loop loop(*box_, "message", [&](const Context&, const Item& item) {
    got.Add(item);
    return Error();
  });
  ASSERT_TRUE(got.WaitSize(3));
  auto items = got.Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].idempotency_key, "a");
  EXPECT_EQ(items[1].idempotency_key, "b");
  EXPECT_EQ(items[2].idempotency_key, "c");
  EXPECT_EQ(items[2].payload, "payload c");
  // A handler sees the attempts made before this one, so 0 on the first delivery; the row says 1
  // once the outcome is stored.
  EXPECT_EQ(items[0].attempts, 0);
  // Then it waits: the upload item is not its business.
  EXPECT_EQ(clock_.NthWait(1), seconds(60));
  // Run returns the cancellation as its error, so this is the normal end of a loop.
  EXPECT_TRUE(Is(loop.Stop(), ErrCanceled()));
  for (const auto& it : items) {
    EXPECT_EQ(Get(it.id).second, kDone);
    EXPECT_EQ(Column(it.id, "attempts"), "1");
    EXPECT_EQ(Column(it.id, "last_error"), "NULL");
  }
  EXPECT_EQ(box_->CountPending(Context(), "").value(), 1);
}

TEST_F(OutboxTest, AnIdleLoopChecksEveryMinuteAndWakesAtOnceOnACommit) {
  Deliveries got;
  Loop loop(*box_, "message", [&](const Context&, const Item& item) {
    got.Add(item);
    return Error();
  });
  // The loop has to be waiting before the row is inserted, or its first look could already find
  // it.
  EXPECT_EQ(clock_.NthWait(1), seconds(60));

  // An item stored behind the outbox's back is found by the next check, a minute later.
  auto now = Millis(clock_.Now());
  // Plain SQL gives no wake-up, so nothing but the regular check can find this row.
  ASSERT_TRUE(box_->DB().Exec(Context(),
                              "INSERT INTO items (idempotency_key, kind, payload, next_attempt_at, "
                              "created_at, updated_at) VALUES ('quiet', 'message', x'', ?, ?, ?)",
                              {now, now, now}));
  clock_.fake.Advance(seconds(60));
  ASSERT_TRUE(got.WaitSize(1));
  // The loop is waiting again, so the next delivery can be put down to the enqueue.
  EXPECT_EQ(clock_.NthWait(2), seconds(60));

  // An enqueue wakes it without the clock moving.
  Enqueue("message", "loud");
  ASSERT_TRUE(got.WaitSize(2));
  EXPECT_EQ(got.Items()[1].idempotency_key, "loud");
}

TEST_F(OutboxTest, AFailedDeliveryIsRetriedAfterTheBackoffButNotSoonerThan10ms) {
  // Filled on the loop's thread. It is read below once the loop's first wait has been recorded,
  // after the back-off was asked for.
  std::vector<std::int64_t> asked;
  box_->SetBackoff([&](std::int64_t attempt) {
    asked.push_back(attempt);
    return milliseconds(3);
  });
  auto id = Enqueue("message", "flaky").id;
  DropWakeUp("message");
  Deliveries got;
  Loop loop(*box_, "message", [&](const Context&, const Item& item) {
    got.Add(item);
    // Fails the first delivery and accepts the second.
    return item.attempts == 0 ? Wrap("post", Error("503 Service Unavailable")) : Error();
  });
  ASSERT_TRUE(got.WaitSize(1));
  // Due in 3 ms: the loop waits 10 ms.
  EXPECT_EQ(clock_.NthWait(1), milliseconds(10));
  EXPECT_EQ(asked, std::vector<std::int64_t>{1});
  auto [item, state] = Get(id);
  EXPECT_EQ(state, kPending);
  EXPECT_EQ(item.attempts, 1);
  EXPECT_EQ(Column(id, "last_error"), "post: 503 Service Unavailable");
  // The row keeps the real due time, 3 ms ahead. The 10 ms are a lower limit on the loop's wait,
  // not part of the back-off.
  EXPECT_EQ(Column(id, "next_attempt_at"), std::to_string(Millis(clock_.Now()) + 3));

  auto logged = sink_->Records("outbox: delivery failed, will retry");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "WARN");
  EXPECT_EQ(logged[0]["id"], id);
  EXPECT_EQ(logged[0]["kind"], "message");
  EXPECT_EQ(logged[0]["attempt"], 1);
  // Durations are logged in nanoseconds: 3 ms are 3,000,000.
  EXPECT_EQ(logged[0]["retry_in"], 3000000);
  EXPECT_EQ(logged[0]["err"], "post: 503 Service Unavailable");

  // Moves past the whole wait; 3 ms would make the item due but leave the loop waiting.
  clock_.fake.Advance(milliseconds(10));
  ASSERT_TRUE(got.WaitSize(2));
  EXPECT_EQ(got.Items()[1].attempts, 1);
  EXPECT_EQ(clock_.NthWait(2), seconds(60));
  EXPECT_EQ(Get(id).second, kDone);
  // The successful delivery counts as an attempt too, and it clears the earlier error.
  EXPECT_EQ(Column(id, "attempts"), "2");
  EXPECT_EQ(Column(id, "last_error"), "NULL");
}

TEST_F(OutboxTest, AnItemWaitingOutItsBackoffDoesNotHoldBackYoungerOnes) {
  box_->SetBackoff([](std::int64_t) { return seconds(30); });
  Enqueue("message", "old");
  DropWakeUp("message");
  Deliveries got;
  Loop loop(*box_, "message", [&](const Context&, const Item& item) {
    got.Add(item);
    // "old" fails on its first delivery only, so its return can be seen as the third one.
    return item.idempotency_key == "old" && item.attempts == 0 ? Error("timeout") : Error();
  });
  ASSERT_TRUE(got.WaitSize(1));
  EXPECT_EQ(clock_.NthWait(1), seconds(30));
  clock_.fake.Advance(seconds(1));
  Enqueue("message", "young");
  ASSERT_TRUE(got.WaitSize(2));
  EXPECT_EQ(got.Items()[1].idempotency_key, "young");
  // The wait is worked out anew from the due time: 30 s less the second that has passed.
  EXPECT_EQ(clock_.NthWait(2), seconds(29));
  clock_.fake.Advance(seconds(29));
  ASSERT_TRUE(got.WaitSize(3));
  EXPECT_EQ(got.Items()[2].idempotency_key, "old");
}

TEST_F(OutboxTest, AnOlderFileGainsTheIndexAndTheCountsAtItsNextOpen) {
  // A file as the first version left it: the items table and items_due, nothing else.
  ASSERT_FALSE(box_->Close());
  // Leaves box_ empty, so that Reopen does not close the same outbox again.
  box_.reset();
  const std::string old = dir_.Join("old.db");
  {
    auto h = OpenDB(old);
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE((*h)->ExecScript(Context(), R"sql(
      CREATE TABLE items (
        id INTEGER PRIMARY KEY, idempotency_key TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,
        payload BLOB NOT NULL, state TEXT NOT NULL DEFAULT 'pending',
        attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL, last_error TEXT,
        created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE INDEX items_due ON items (kind, state, next_attempt_at, id);
      INSERT INTO items (idempotency_key, kind, payload, state, next_attempt_at, created_at,
                         updated_at) VALUES
        ('sync:a', 'upload', x'', 'pending', 0, 0, 0), ('sync:b', 'upload', x'', 'done', 0, 0, 0),
        ('run:c', 'message', x'', 'pending', 0, 0, 0), ('nocolon', 'message', x'', 'dead', 0, 0, 0),
        ('sync:', 'message', x'', 'pending', 0, 0, 0);)sql"));
    // The old file is complete and closed before the outbox opens it.
    ASSERT_FALSE((*h)->Close());
  }
  path_ = old;
  Reopen();
  // With id ahead of the due time, the index yields a kind's pending items in id order and holds
  // the due time as well, so the search can skip waiting items without reading their rows.
  EXPECT_EQ(IndexColumns("items_next"),
            (std::vector<std::string>{"kind", "state", "id", "next_attempt_at"}));
  EXPECT_EQ(box_->Counts(Context()).value(),
            (std::map<State, std::int64_t>{{"pending", 3}, {"done", 1}, {"dead", 1}}));
  // 'sync:a' and 'sync:' count, the second being nothing but the prefix; 'sync:b' is done and does
  // not.
  EXPECT_EQ(box_->CountPending(Context(), "sync:").value(), 2);
  ExpectCountsMatchTheItems();

  // Counted once: opening again counts nothing twice, and later changes keep the counts right.
  Reopen();
  ExpectCountsMatchTheItems();
  Enqueue("upload", "sync:c");
  // Covers the three ways a stored count can go stale: a changed state, a key that moves from one
  // prefix to another, and a deleted row.
  Exec(
      "UPDATE items SET state = 'done' WHERE idempotency_key = 'run:c';"
      "UPDATE items SET idempotency_key = 'run:a' WHERE idempotency_key = 'sync:a';"
      "DELETE FROM items WHERE idempotency_key = 'sync:b'");
  ExpectCountsMatchTheItems();
  // The same totals as before, by another route: pending gains sync:c and loses run:c, while done
  // gains run:c and loses sync:b.
  EXPECT_EQ(box_->Counts(Context()).value(),
            (std::map<State, std::int64_t>{{"pending", 3}, {"done", 1}, {"dead", 1}}));
}

TEST_F(OutboxTest, TheNextItemIsTheLowestDueIdHoweverManyWaitAheadOrAreDue) {
  // `ahead` items of the kind wait out a back-off, then `due` items are due; an item of another
  // kind that is due comes first of all. The search reads from the front of the queue and widens
  // its reach, so the cases straddle its first spans (64, 512).
  struct Case {
    int ahead, due;
  };
  // With 63, 64 and 65 ahead, the first due item is the 64th, 65th and 66th of its kind, on both
  // sides of the first span; with 600 ahead it lies beyond 512. The last case has nothing due at
  // all.
  for (Case c : {Case{0, 1}, Case{63, 1}, Case{64, 1}, Case{65, 3}, Case{600, 2}, Case{2, 600},
                 Case{600, 600}, Case{70, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.ahead << " ahead, " << c.due << " due");
    // Empties the table, so that no case sees the rows of the one before.
    Exec("DELETE FROM items");
    Enqueue("upload", "other kind");
    // Those ahead retry at different times, the earliest in 5 s.
    ASSERT_TRUE(box_->DB().Exec(
        Context(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
        "INSERT INTO items (idempotency_key, kind, payload, attempts, next_attempt_at, "
        "created_at,\n"
        "                   updated_at)\n"
        "SELECT 'k' || i, 'message', x'', iif(i <= ?2, 1, 0), ?3 + iif(i <= ?2, 5000 + (?2 - i) * "
        "7, 0),\n"
        "       ?3, ?3 FROM n WHERE i <= ?1",
        {c.ahead + c.due, c.ahead, Millis(clock_.Now())}));
    // The insert gave the waiting items one attempt and the due ones none, so attempts = 0 picks
    // out the due ones. Ids are looked up and not assumed.
    const std::int64_t first_due =
        QueryInt("SELECT ifnull(MIN(id), 0) FROM items WHERE kind = 'message' AND attempts = 0");
    auto next = OutboxTestPeer::Next(*box_, "message");
    ASSERT_TRUE(next) << next.error();
    if (c.due == 0) {
      EXPECT_FALSE(next->item);
      // The due times fall as the ids rise: with 70 waiting, the first is due in 5000 + 69 * 7 =
      // 5483 ms and the last in 5000 ms. Taking the wait from the first item would be wrong.
      EXPECT_EQ(next->wait, seconds(5));
    } else {
      ASSERT_TRUE(next->item);
      EXPECT_EQ(next->item->id, first_due);
    }
  }
}

TEST_F(OutboxTest, APermanentErrorMakesTheItemDeadAfterOneAttempt) {
  auto id = Enqueue("upload", "bad").id;
  DropWakeUp("upload");
  Deliveries got;
  Loop loop(*box_, "upload", [&](const Context&, const Item& item) {
    got.Add(item);
    // Wrapped further after being marked permanent.
    return Wrap("upload", Permanent(Error("400 Bad Request")));
  });
  ASSERT_TRUE(got.WaitSize(1));
  // A full idle wait, which shows that no retry has been planned.
  EXPECT_EQ(clock_.NthWait(1), seconds(60));
  EXPECT_EQ(Get(id).second, kDead);
  EXPECT_EQ(Column(id, "attempts"), "1");
  EXPECT_EQ(Column(id, "last_error"), "upload: 400 Bad Request");
  auto logged = sink_->Records("outbox: item failed permanently");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "WARN");
  EXPECT_EQ(logged[0]["id"], id);
  EXPECT_EQ(logged[0]["kind"], "upload");
  EXPECT_EQ(logged[0]["err"], "upload: 400 Bad Request");
  EXPECT_TRUE(sink_->Records("outbox: delivery failed, will retry").empty());

  // Its key stays taken and it is never delivered again.
  EXPECT_FALSE(Enqueue("upload", "bad").created);
  // Lets a whole check go by. The second wait is recorded after that check, so the size below
  // would already include a repeated delivery.
  clock_.fake.Advance(seconds(60));
  EXPECT_EQ(clock_.NthWait(2), seconds(60));
  EXPECT_EQ(got.Size(), 1u);
}

TEST_F(OutboxTest, AThrowingHandlerFailsItsItemOnlyAndLongErrorsAreCut) {
  // Keeps the thrown item out of the way: the clock stands still in this test, so its retry never
  // falls due.
  box_->SetBackoff([](std::int64_t) { return seconds(30); });
  auto throws = Enqueue("message", "throws").id;
  auto huge = Enqueue("message", "huge").id;
  auto fine = Enqueue("message", "fine").id;
  DropWakeUp("message");
  const std::string answer(1 << 20, 'x');
  Deliveries got;
  Loop loop(*box_, "message", [&](const Context&, const Item& item) -> Error {
    got.Add(item);
    // Has to be caught by the loop; an exception that left the thread's function would end the
    // whole test program.
    if (item.idempotency_key == "throws") throw std::bad_alloc();
    if (item.idempotency_key == "huge") {
      return Permanent(Error("server rejected message: " + answer));
    }
    return Error();
  });
  ASSERT_TRUE(got.WaitSize(3));
  // The third delivery is counted inside the handler, before its outcome is stored, so the test
  // waits for the row. One worker takes the items in id order, which means the other two outcomes
  // are stored by then.
  ASSERT_TRUE(testing::WaitFor([&] { return Get(fine).second == kDone; }));
  EXPECT_EQ(Get(throws).second, kPending);
  EXPECT_EQ(Column(throws, "last_error"), "outbox: delivery threw: std::bad_alloc");
  EXPECT_EQ(Get(huge).second, kDead);
  const std::string kept = Column(huge, "last_error");
  EXPECT_LE(kept.size(), 2100u);
  EXPECT_EQ(kept.substr(0, 30), "server rejected message: xxxxx");
  // The note gives the full length: 25 characters of text before the answer plus 1,048,576 make
  // 1,048,601.
  EXPECT_NE(kept.find("(1048601 bytes)"), std::string::npos) << kept.substr(kept.size() - 40);
  auto logged = sink_->Records("outbox: item failed permanently");
  ASSERT_EQ(logged.size(), 1u);
  // The log gets the shortened text as well, not the whole megabyte.
  EXPECT_EQ(logged[0]["err"], kept);
}

TEST(Permanent, KeepsTextAndCauseAndIsFoundThroughWrapping) {
  const Error inner("403 Forbidden");
  Error p = Permanent(inner);
  EXPECT_EQ(p.Text(), "403 Forbidden");
  EXPECT_TRUE(Is(p, inner));
  EXPECT_TRUE(IsPermanent(p));
  EXPECT_TRUE(IsPermanent(Wrap("a", Wrap("b", p))));
  EXPECT_NE(As<PermanentError>(Wrap("a", p)), nullptr);
  EXPECT_FALSE(IsPermanent(inner));
  EXPECT_FALSE(IsPermanent(Error()));
  // Marking "no error" as permanent leaves it no error, so a handler may wrap a result without
  // checking it first.
  EXPECT_FALSE(Permanent(Error()));
}

TEST(DefaultBackoff, StaysWithinHalfToWholeOfTheDoublingDelay) {
  struct Case {
    std::int64_t attempt;
    Duration lo, hi;
  };
  // The whole delay is 2^attempt seconds with a limit of 900, and the lower bound is half of it.
  // Attempt 9 gives 256 to 512 s; attempt 10 would give 1024 and is cut to 900, so 450 to 900.
  // Attempt 1000 checks that the doubling does not overflow.
  for (const Case& c :
       {Case{1, seconds(1), seconds(2)}, Case{2, seconds(2), seconds(4)},
        Case{9, seconds(256), seconds(512)}, Case{10, seconds(450), seconds(900)},
        Case{11, seconds(450), seconds(900)}, Case{1000, seconds(450), seconds(900)}}) {
    // Each starts at the opposite extreme, so the first draw replaces both.
    Duration min = Duration::max(), max = Duration::min();
    for (int i = 0; i < 2000; ++i) {
      Duration d = defaultBackoff(c.attempt);
      min = std::min(min, d);
      max = std::max(max, d);
    }
    EXPECT_GE(min, c.lo) << "attempt " << c.attempt;
    EXPECT_LE(max, c.hi) << "attempt " << c.attempt;
    // Randomised, and over most of the range.
    EXPECT_LT(min, c.lo + (c.hi - c.lo) / 10) << "attempt " << c.attempt;
    // For attempt 9 the smallest draw has to be below 281.6 s and the largest above 486.4 s. With
    // 2000 evenly spread draws, missing an outer tenth is practically impossible, so the
    // randomness does not make the test unreliable.
    EXPECT_GT(max, c.hi - (c.hi - c.lo) / 10) << "attempt " << c.attempt;
  }
}

TEST_F(OutboxTest, EndingTheLoopDuringTheHandlerLeavesTheItemUntouched) {
  auto first = Enqueue("message", "first").id;
  Enqueue("message", "second");
  Event entered;
  auto loop = std::make_unique<Loop>(*box_, "message", [&](const Context& ctx, const Item&) {
    entered.Fire();
    // Nothing fires this event, so the wait can end only through the context and the handler
    // returns the cancellation.
    Event never;
    return Wait(ctx, never);
  });
  // Without this the loop could be stopped before it had delivered anything, and the test would
  // prove nothing.
  ASSERT_FALSE(Wait(Context(), entered));
  EXPECT_TRUE(Is(loop->Stop(), ErrCanceled()));
  auto [item, state] = Get(first);
  EXPECT_EQ(state, kPending);
  // A handler cut short by the end of the loop does not count as a failed attempt, so shutting
  // down costs an item neither a try nor a back-off.
  EXPECT_EQ(item.attempts, 0);
  EXPECT_EQ(Column(first, "last_error"), "NULL");
  EXPECT_TRUE(sink_->Records("outbox: delivery failed, will retry").empty());

  // The next loop starts with the same item.
  Deliveries got;
  Loop again(*box_, "message", [&](const Context&, const Item& item) {
    got.Add(item);
    return Error();
  });
  ASSERT_TRUE(got.WaitSize(2));
  EXPECT_EQ(got.Items()[0].id, first);
  // Still 0: the interrupted delivery has left no trace in the item.
  EXPECT_EQ(got.Items()[0].attempts, 0);
}

TEST_F(OutboxTest, ASelectionErrorIsLoggedAndRetriedAfterOneSecond) {
  Deliveries got;
  Loop loop(*box_, "message", [&](const Context&, const Item& item) {
    got.Add(item);
    return Error();
  });
  EXPECT_EQ(clock_.NthWait(1), seconds(60));
  // Makes the selection fail while the rows are kept. The first wait has been seen by then, so the
  // loop has done one good check.
  Exec("ALTER TABLE items RENAME TO items_away");
  clock_.fake.Advance(seconds(60));
  // Shorter than the idle minute, so the loop recovers soon after the fault is gone, but long
  // enough not to fill the log.
  EXPECT_EQ(clock_.NthWait(2), seconds(1));
  auto logged = sink_->Records("outbox: select next item");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_EQ(logged[0]["kind"], "message");
  EXPECT_EQ(logged[0]["err"], "db: step: no such table: items");

  // The table needs its name back before the enqueue below can store anything.
  Exec("ALTER TABLE items_away RENAME TO items");
  Enqueue("message", "after");
  clock_.fake.Advance(seconds(1));
  ASSERT_TRUE(got.WaitSize(1));
  EXPECT_EQ(got.Items()[0].idempotency_key, "after");
}

TEST_F(OutboxTest, AnOutcomeThatCannotBeRecordedIsLoggedAndTheItemDeliveredAgainAfterASecond) {
  auto id = Enqueue("message", "k").id;
  DropWakeUp("message");
  Deliveries got;
  Loop loop(*box_, "message", [&](const Context&, const Item& item) {
    got.Add(item);
    // The first time, the table refuses every update; the second time it accepts them again.
    Error e = box_->DB().ExecScript(
        Context(), got.Size() == 1 ? "CREATE TRIGGER frozen BEFORE UPDATE ON items "
                                     "BEGIN SELECT RAISE(ABORT, 'items are frozen'); END;"
                                   : "DROP TRIGGER frozen;");
    // Runs on the loop's thread, so the failure is recorded with EXPECT and the handler still
    // reports success.
    EXPECT_FALSE(e) << e;
    return Error();
  });
  ASSERT_TRUE(got.WaitSize(1));
  // Not again at once, which would spin while the disk is full: the loop waits as after a
  // selection error.
  EXPECT_EQ(clock_.NthWait(1), seconds(1));
  // The wait came right after the first delivery, with no second one in between.
  EXPECT_EQ(got.Size(), 1u);
  clock_.fake.Advance(seconds(1));
  ASSERT_TRUE(got.WaitSize(2));
  EXPECT_EQ(clock_.NthWait(2), seconds(60));
  auto logged = sink_->Records("outbox: record result");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_EQ(logged[0]["id"], id);
  EXPECT_EQ(logged[0]["err"], "db: step: items are frozen");
  // The refused update left the row as it was, so the second delivery looks like a first one.
  // Handlers therefore have to cope with getting an item that they have already handled.
  EXPECT_EQ(got.Items()[1].attempts, 0);
  EXPECT_EQ(Get(id).second, kDone);
  // Two deliveries but one recorded outcome, and attempts counts the recorded ones.
  EXPECT_EQ(Column(id, "attempts"), "1");
}

TEST_F(OutboxTest, CountsPruneAndDiscard) {
  // The uploader keeps rows that refer to items; they go with their item.
  Exec("CREATE TABLE parts (item_id INTEGER NOT NULL REFERENCES items (id) ON DELETE CASCADE)");
  auto old_done = Enqueue("upload", "sync:old").id;
  auto new_done = Enqueue("upload", "sync:new").id;
  auto dead = Enqueue("upload", "sync:dead").id;
  Enqueue("upload", "sync:pending");
  Enqueue("message", "sync:pending-msg");
  Enqueue("message", "run:pending");
  Enqueue("message", "syn");
  ASSERT_TRUE(box_->DB().Exec(Context(), "INSERT INTO parts VALUES (?), (?)", {old_done, dead}));
  // Sets updated_at from the test's clock as well, because Prune measures an item's age by it.
  auto mark = [&](std::int64_t id, const char* state) {
    ASSERT_TRUE(box_->DB().Exec(Context(),
                                "UPDATE items SET state = ?, updated_at = ? WHERE id = ?",
                                {state, Millis(clock_.Now()), id}));
  };
  mark(old_done, "done");
  mark(dead, "dead");
  clock_.fake.Advance(std::chrono::hours(1));
  mark(new_done, "done");

  EXPECT_EQ(box_->Counts(Context()).value(),
            (std::map<State, std::int64_t>{{"pending", 4}, {"done", 2}, {"dead", 1}}));
  // "sync:pending" and "sync:pending-msg", whatever their kind; "syn" lacks the rest of the
  // prefix.
  EXPECT_EQ(box_->CountPending(Context(), "sync:").value(), 2);
  EXPECT_EQ(box_->CountPending(Context(), "run:").value(), 1);
  ExpectCountsMatchTheItems();

  // The old done item is exactly an hour old: not older than an hour.
  EXPECT_EQ(box_->Prune(Context(), std::chrono::hours(1)).value(), 0);
  // One millisecond more makes the old item older than the limit, while new_done, marked an hour
  // later, is still far from it.
  clock_.fake.Advance(milliseconds(1));
  EXPECT_EQ(box_->Prune(Context(), std::chrono::hours(1)).value(), 1);
  EXPECT_FALSE(box_->Get(Context(), old_done));
  std::int64_t parts = 0;
  ASSERT_FALSE(
      box_->DB().QueryRow(Context(), "SELECT COUNT(*) FROM parts", {}, [&](const db::Row& r) {
        parts = r.Int64(0);
        return Error();
      }));
  // Two rows were inserted; the one for old_done went with its item and the one for the dead item
  // stays.
  EXPECT_EQ(parts, 1);
  ExpectCountsMatchTheItems();

  // All four pending items, of both kinds, become dead, which makes five with the earlier one.
  EXPECT_EQ(box_->DiscardPending(Context(), "device paired anew").value(), 4);
  EXPECT_EQ(box_->Counts(Context()).value(),
            (std::map<State, std::int64_t>{{"done", 1}, {"dead", 5}}));
  EXPECT_EQ(box_->CountPending(Context(), "sync:").value(), 0);
  EXPECT_EQ(Column(new_done, "state"), "done");
  // The item that was dead before keeps its own record; the reason is written to the discarded
  // ones alone.
  EXPECT_EQ(Column(dead, "last_error"), "NULL");
  // The ids follow the order of the enqueues, so two after new_done is "sync:pending".
  EXPECT_EQ(Column(new_done + 2, "last_error"), "device paired anew");
  EXPECT_EQ(Column(new_done + 2, "updated_at"), std::to_string(Millis(clock_.Now())));
  ExpectCountsMatchTheItems();
  // Nothing of this is ever pruned.
  clock_.fake.Advance(std::chrono::hours(24 * 365));
  // The one removed is new_done, by now a year old. The dead items stay at any age.
  EXPECT_EQ(box_->Prune(Context(), std::chrono::hours(1)).value(), 1);
  EXPECT_EQ(box_->Counts(Context()).value(), (std::map<State, std::int64_t>{{"dead", 5}}));
}

// The pruner removes done items once they are older than the retention, at once and then at
// every turn; the newest item stays, so that no id is ever handed out twice.
TEST_F(OutboxTest, ThePrunerKeepsIdsUnique) {
  auto a = Enqueue("message", "sync:a").id;
  auto b = Enqueue("message", "sync:b").id;
  // Both items are done and equally old, so age alone cannot explain why one of them is kept
  // later.
  ASSERT_TRUE(box_->DB().Exec(Context(), "UPDATE items SET state = 'done', updated_at = ?",
                              {Millis(clock_.Now())}));
  auto [ctx, cancel] = WithCancel(Context());
  std::thread pruner([&, c = ctx] { (void)box_->RunPruner(c, std::chrono::hours(2)); });
  // The first recorded wait means that the pass at the start is over, and the counts below show
  // that it removed nothing.
  ASSERT_TRUE(testing::WaitFor([&] { return clock_.Waits().size() >= 1; }));
  EXPECT_EQ(box_->Counts(Context()).value(), (std::map<State, std::int64_t>{{"done", 2}}));
  // Past the retention of two hours, and also past the pruner's wait.
  clock_.fake.Advance(std::chrono::hours(3));
  ASSERT_TRUE(testing::WaitFor([&] { return !box_->Get(Context(), a); }));
  EXPECT_TRUE(box_->Get(Context(), b)) << "the highest id stays";
  // Had b been removed too, the table would be empty and the numbering could begin again at an id
  // already used.
  EXPECT_GT(Enqueue("message", "sync:c").id, b);
  // The pruner runs until its context ends, so the join has to follow the cancel.
  cancel();
  pruner.join();
}

TEST_F(OutboxTest, ManyProducersOneLoopEveryItemDeliveredOnce) {
  std::mutex mu;
  // A multiset keeps repeated keys, so an item delivered twice shows up as a size larger than that
  // of the set built from it below.
  std::multiset<std::string> delivered;
  std::atomic<int> count{0};
  Loop loop(*box_, "message", [&](const Context&, const Item& item) {
    std::lock_guard<std::mutex> l(mu);
    delivered.insert(item.idempotency_key);
    ++count;
    return Error();
  });
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every key twice: the second enqueue finds the first one's item.
        for (int rep = 0; rep < 2; ++rep) {
          auto key = (std::ostringstream() << 't' << t << '-' << i).str();
          auto r = box_->Enqueue(Context(), "message", key, "{}");
          // Checked for each call: the first enqueue of a key creates the item, the repeat does
          // not.
          EXPECT_TRUE(r && r->created == (rep == 0));
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  // 4 threads with 50 keys each make 200 items out of 400 enqueues.
  ASSERT_TRUE(WaitFor([&] { return count.load() >= kThreads * kEach; }));
  EXPECT_TRUE(Is(loop.Stop(), ErrCanceled()));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kEach));
  // Equal sizes mean that no key occurs twice.
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
  EXPECT_EQ(box_->Counts(Context()).value(),
            (std::map<State, std::int64_t>{{"done", kThreads * kEach}}));
}

TEST_F(OutboxTest, SeveralWorkersDeliverAtOnceButNeverOneItemTwice) {
  // A failed item is due again at once, so the retries need no movement of the clock.
  box_->SetBackoff([](std::int64_t) { return Duration(0); });
  constexpr int kWorkers = 4, kItems = 20;
  for (int i = 0; i < kItems; ++i) Enqueue("upload", (std::ostringstream() << "k" << i).str());
  // A gate that holds the handlers until the test has seen all workers inside.
  Event open;
  std::mutex mu;
  std::multiset<std::string> delivered;
  std::set<std::string> failed_once;
  int inside = 0, most = 0;
  Loop loop(
      *box_, "upload",
      [&](const Context& ctx, const Item& item) {
        {
          std::lock_guard<std::mutex> l(mu);
          // The highest number of handlers that were inside at the same moment.
          most = std::max(most, ++inside);
        }
        // The later items wait for the test; the first ones until all workers are busy.
        (void)Select(ctx, {On(open)});
        // The lock is released during the wait above and taken again here; holding it would keep
        // the other workers from entering.
        std::lock_guard<std::mutex> l(mu);
        --inside;
        // Comes before the bookkeeping, so an interrupted delivery is not counted as delivered.
        if (ctx.Canceled()) return ctx.Err();
        // Every third item fails once and comes back to some worker.
        if (item.id % 3 == 0 && failed_once.insert(item.idempotency_key).second) {
          return Error("try again");
        }
        delivered.insert(item.idempotency_key);
        return Error();
      },
      kWorkers);
  // Proves that four deliveries overlap, since none can leave before the gate opens.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    return inside == kWorkers;
  }));
  open.Fire();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    return delivered.size() >= kItems;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    // Reached but never exceeded, so the number of workers is also the upper limit.
    EXPECT_EQ(most, kWorkers);
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kItems));
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
  }
  // The handler notes a key before its outcome is stored, so the table may lag behind and is
  // polled.
  ASSERT_TRUE(WaitFor([&] {
    return box_->Counts(Context()).value() == std::map<State, std::int64_t>{{"done", kItems}};
  }));
  // Item 3 is one of those that fail once: a failure and a success make two.
  EXPECT_EQ(Column(3, "attempts"), "2");
  EXPECT_TRUE(Is(loop.Stop(), ErrCanceled()));
}

TEST_F(OutboxTest, EndingALoopOfSeveralWorkersLeavesTheirItemsUntouched) {
  // Three items for four workers, so one worker is idle when the loop is stopped and has to end as
  // well.
  for (int i = 0; i < 3; ++i) Enqueue("upload", (std::ostringstream() << "k" << i).str());
  std::atomic<int> inside{0};
  Loop loop(
      *box_, "upload",
      [&](const Context& ctx, const Item&) {
        ++inside;
        Event never;
        (void)Select(ctx, {On(never)});
        return ctx.Err();
      },
      4);
  // Three is the most there can be; the loop is stopped while all items are being handled.
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 3; }));
  EXPECT_TRUE(Is(loop.Stop(), ErrCanceled()));
  // The database is new, so the three items have the ids 1 to 3.
  for (std::int64_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(Get(id).second, kPending);
    EXPECT_EQ(Column(id, "attempts"), "0");
  }
}

}  // namespace
}  // namespace tobrinel::outbox
