/*
 * Runs the SQLite wrapper on a real file at two levels. Connection prepares, binds, steps and
 * caches statements, while DB owns one Connection and lends it to one call or transaction at a
 * time. Begin holds that turn until Commit, Rollback or the transaction's destructor gives it
 * back; meanwhile other threads wait, and the holding thread gets an error if it uses the DB
 * directly. Row callbacks return an Error, and a non-empty one ends the query.
 */
#include "db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/select.h"
#include "testing/testing.h"

namespace tobrinel::db {
namespace {

using testing::TempDir;

// Each test has its own folder with one database file. The folder is a fixture member, so it
// outlives the connections that a test body keeps as locals.
class DBTest : public ::testing::Test {
 protected:
  // Every call opens the same file, so a second call in a test sees what the first one committed.
  Connection OpenConn() {
    auto c = Connection::Open("file:" + dir_.Join("test.db"));
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  // An open DB with a table t(a, b).
  std::unique_ptr<DB> OpenDB() {
    // IF NOT EXISTS lets a test reopen its database with the rows still in it.
    Connection c = OpenConn();
    EXPECT_FALSE(c.ExecScript("CREATE TABLE IF NOT EXISTS t (a INTEGER, b TEXT)"));
    return std::make_unique<DB>(std::move(c));
  }
  // Starts at -1 so that a failed query cannot pass for an empty table. It goes through the DB, so
  // a thread must finish its own transaction before calling it.
  std::int64_t CountT(DB& db) {
    std::int64_t n = -1;
    EXPECT_FALSE(db.QueryRow(Context(), "SELECT COUNT(*) FROM t", {}, [&](const Row& r) {
      n = r.Int64(0);
      return Error();
    }));
    return n;
  }

  TempDir dir_;
};

TEST_F(DBTest, TypedBindsAndColumnsRoundTrip) {
  Connection c = OpenConn();
  // Column n has no declared type and so keeps NULL and the number 7 just as they are bound.
  ASSERT_FALSE(c.ExecScript("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n)"));
  // The explicit length of 12 counts the zero byte and the two bytes of the umlaut; without it the
  // string would end after "zwei".
  const std::string text("zwei\0Wörter", 12);
  const std::string blob("\x00\x01\xff\x00", 4);
  auto ins = c.Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                    {std::numeric_limits<std::int64_t>::min(), 2.5, text, Blob{blob}, nullptr});
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(ins->rows_affected, 1);
  EXPECT_EQ(ins->last_insert_id, 1);
  // An empty blob is stored as a blob of no bytes, not as NULL.
  ASSERT_TRUE(c.Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                     {std::numeric_limits<std::int64_t>::max(), -1.25, std::string_view(),
                      Blob{std::string_view()}, 7}));

  std::vector<std::string> rows;
  ASSERT_FALSE(c.Query(
      "SELECT i, r, t, b, n, typeof(t), typeof(b) FROM v ORDER BY rowid", {}, [&](const Row& r) {
        EXPECT_EQ(r.ColumnCount(), 7);
        rows.push_back(std::to_string(r.Int64(0)) + "|" + std::to_string(r.Double(1)) + "|" +
                       r.Text(2) + "|" + r.Bytes(3) + "|" + (r.IsNull(4) ? "null" : r.Text(4)) +
                       "|" + r.Text(5) + "|" + r.Text(6));
        return Error();
      }));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "-9223372036854775808|2.500000|" + text + "|" + blob + "|null|text|blob");
  // A default string_view has a null data pointer, which SQLite would bind as NULL. The types text
  // and blob prove that empty values were stored instead.
  EXPECT_EQ(rows[1], "9223372036854775807|-1.250000|||7|text|blob");
}

TEST_F(DBTest, ErrorsCarryPrefixAndSqliteCode) {
  Connection c = OpenConn();
  ASSERT_FALSE(c.ExecScript("CREATE TABLE u (k TEXT UNIQUE NOT NULL)"));
  ASSERT_TRUE(c.Exec("INSERT INTO u VALUES (?)", {"x"}));

  auto dup = c.Exec("INSERT INTO u VALUES (?)", {"x"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "db: step: UNIQUE constraint failed: u.k");
  ASSERT_NE(As<SqliteError>(dup.error()), nullptr);
  // The error keeps SQLite's extended code. The primary code is its low byte: 2067 & 255 = 19,
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(As<SqliteError>(dup.error())->code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(As<SqliteError>(dup.error())->primary(), SQLITE_CONSTRAINT);

  auto bad = c.Exec("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "db: prepare: near \"SELEC\": syntax error");

  auto count = c.Exec("INSERT INTO u VALUES (?)", {"a", "b"});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "db: bind: statement takes 1 parameters, got 2");

  // With no matching row the callback must not run; its own error would replace ErrNoRows and fail
  // the check below.
  Error none = c.QueryRow("SELECT k FROM u WHERE k = ?", {"missing"},
                          [](const Row&) { return Error("not called"); });
  EXPECT_TRUE(none.SameAs(ErrNoRows())) << none;

  // A row callback's error ends the query and comes back as it is.
  const Error stop("stop");
  // SameAs asks for the very same error, so a wrapped or prefixed copy would not pass.
  EXPECT_TRUE(c.Query("SELECT k FROM u", {}, [&](const Row&) { return stop; }).SameAs(stop));

  // SQLite can create a missing database file, but not the folders above it.
  auto missing = Connection::Open("file:" + dir_.Join("no/such/dir/x.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "db: open: unable to open database file");
}

TEST_F(DBTest, CachedStatementIsNotSharedWithANestedQuery) {
  Connection c = OpenConn();
  ASSERT_FALSE(c.ExecScript("CREATE TABLE n (x INTEGER); INSERT INTO n VALUES (1), (2), (3);"));
  const std::string_view sql = "SELECT x FROM n WHERE x >= ? ORDER BY x";
  std::vector<std::int64_t> seen;
  ASSERT_FALSE(c.Query(sql, {2}, [&](const Row& outer) {
    seen.push_back(outer.Int64(0));
    // The same text while the outer statement is being stepped: it needs its own statement.
    return c.Query(sql, {3}, [&](const Row& inner) {
      seen.push_back(inner.Int64(0) * 10);
      return Error();
    });
  }));
  // Outer row 2 runs the inner query, which adds 3 * 10, and outer row 3 does the same. A shared
  // statement would be rebound to 3 by the inner query, and the outer one would lose its place.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 30, 3, 30}));
  // And the cached one still works afterwards, with fresh bindings.
  std::int64_t first = 0;
  ASSERT_FALSE(c.QueryRow(sql, {1}, [&](const Row& r) {
    first = r.Int64(0);
    return Error();
  }));
  // A binding left over from before, 2 or 3, would make this first row 2 or 3.
  EXPECT_EQ(first, 1);
}

TEST_F(DBTest, ConnectionMovesAndClosesOnce) {
  Connection a = OpenConn();
  Connection b = std::move(a);
  // The move hands the handle to b and leaves a closed, so only one object closes it.
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(b.Exec("SELECT 1"));
  EXPECT_FALSE(b.Close());
  // A repeated Close reports no error, while using the closed connection gives ErrClosed.
  EXPECT_FALSE(b.Close());
  auto after = b.Exec("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(ErrClosed()));
}

TEST_F(DBTest, TransactionRollsBackUnlessCommitted) {
  auto db = OpenDB();
  {
    auto tx = db->Begin(Context());
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?, ?)", {1, "dropped"}));
  }  // destroyed without a commit
  // The count works only because the destructor also gave the connection back; otherwise this
  // thread would still hold it.
  EXPECT_EQ(CountT(*db), 0);

  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?, ?)", {2, "kept"}));
  std::int64_t inside = 0;
  ASSERT_FALSE(tx->QueryRow("SELECT COUNT(*) FROM t", {}, [&](const Row& r) {
    inside = r.Int64(0);
    return Error();
  }));
  // The transaction reads its own row before it is committed.
  EXPECT_EQ(inside, 1);
  ASSERT_FALSE(tx->Commit());
  // The first Commit ends the transaction. Every later call on it returns ErrTxDone and reaches no
  // data, so the count below stays at 1.
  EXPECT_TRUE(tx->Commit().SameAs(ErrTxDone()));
  EXPECT_TRUE(tx->Rollback().SameAs(ErrTxDone()));
  auto late = tx->Exec("INSERT INTO t VALUES (3, 'late')");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(ErrTxDone()));
  EXPECT_EQ(CountT(*db), 1);

  auto rb = db->Begin(Context());
  ASSERT_TRUE(rb);
  ASSERT_TRUE(rb->Exec("DELETE FROM t"));
  ASSERT_FALSE(rb->Rollback());
  // The rollback brings back the row that the DELETE had removed.
  EXPECT_EQ(CountT(*db), 1);
}

TEST_F(DBTest, EndedContextRollsTheTransactionBack) {
  auto db = OpenDB();
  auto [ctx, cancel] = WithCancel(Context());
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1, 'x')"));
  cancel();
  // The insert succeeded before the cancellation, so Commit is where it is noticed. Commit itself
  // undoes the work and ends the transaction, which is why the Rollback after it finds nothing
  // left to do.
  Error e = tx->Commit();
  EXPECT_TRUE(Is(e, ErrCanceled())) << e;
  EXPECT_TRUE(tx->Rollback().SameAs(ErrTxDone()));
  EXPECT_EQ(CountT(*db), 0);
  // The connection was given back.
  EXPECT_TRUE(db->Exec(Context(), "INSERT INTO t VALUES (2, 'y')"));
}

TEST_F(DBTest, OneConnectionTurnAtATime) {
  auto db = OpenDB();
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);

  // Another thread waits for the turn until its context ends...
  auto [ctx, cancel] = WithCancel(Context());
  Error waited;
  std::thread other([&, ctx = ctx] {
    auto r = db->Exec(ctx, "INSERT INTO t VALUES (9, 'other')");
    // Success would be wrong here, so it is turned into an error that fails the check for
    // ErrCanceled.
    waited = r ? Error("ran inside another thread's transaction") : r.error();
  });
  // Cancelled only once it waits: its Select subscribes to the context.
  EXPECT_TRUE(testing::WaitFor([&] { return ctx.Done().Subscribers() > 0; }));
  cancel();
  other.join();
  EXPECT_TRUE(Is(waited, ErrCanceled())) << waited;

  // ...or until the transaction ends.
  std::thread next([&] { EXPECT_TRUE(db->Exec(Context(), "INSERT INTO t VALUES (10, 'next')")); });
  // The other thread may already be waiting or may not have started; either way its insert runs
  // only after the commit.
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1, 'tx')"));
  ASSERT_FALSE(tx->Commit());
  next.join();
  // The rows are 1 and 10. The cancelled insert of 9 left nothing behind.
  EXPECT_EQ(CountT(*db), 2);
}

TEST_F(DBTest, UsingTheHandleInsideOwnTransactionFailsInsteadOfHanging) {
  auto db = OpenDB();
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  // Waiting here would never end, since the thread that must give the connection back is the one
  // that asks for it. The DB therefore compares threads and fails at once, whereas a different
  // thread would wait.
  auto r = db->Exec(Context(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "db: the connection is held by a transaction of this thread");
  ASSERT_FALSE(tx->Commit());
  EXPECT_TRUE(db->Exec(Context(), "SELECT 1"));
}

TEST_F(DBTest, CloseWaitsForTheTransactionAndEndsLaterCalls) {
  auto db = OpenDB();
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  // Atomic because this thread reads it while the closer may be writing it.
  std::atomic<bool> closed{false};
  // Whether or not the closer has reached its wait yet, it cannot finish before the commit.
  std::thread closer([&] {
    EXPECT_FALSE(db->Close());
    closed = true;
  });
  // A Close that is already waiting must not disturb the transaction it waits for.
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1, 'before close')"));
  EXPECT_FALSE(closed.load());
  ASSERT_FALSE(tx->Commit());
  closer.join();
  auto r = db->Exec(Context(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrClosed()));
  EXPECT_FALSE(db->Close());

  // The committed row is in the file.
  auto again = OpenDB();
  // This DB is a new connection to the same file, so the row comes from disk and not from the
  // closed handle.
  EXPECT_EQ(CountT(*again), 1);
}

TEST_F(DBTest, PingFailsOnAFileThatIsNotADatabase) {
  {
    std::FILE* f = std::fopen(dir_.Join("test.db").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an SQLite database, just some text long enough for a header......", f);
    std::fclose(f);
  }
  auto c = Connection::Open("file:" + dir_.Join("test.db"));
  ASSERT_TRUE(c);  // SQLite opens lazily
  DB db(std::move(*c));
  // Ping has to run a statement that reads the file, because opening alone did not notice the
  // wrong content.
  Error e = db.Ping(Context());
  EXPECT_EQ(e.Text(), "db: step: file is not a database");
  EXPECT_EQ(As<SqliteError>(e)->code, SQLITE_NOTADB);
}

// A write that need not wait for the disk lowers the level for itself alone: the connection is
// back at its opener's level afterwards, failed or not, and a level already at or below NORMAL
// stays as it is.
TEST_F(DBTest, WriteForTheProcessKeepsTheConnectionsLevel) {
  // The level is the number that SQLite reports for the name in set.
  struct Case {
    const char* set;
    std::int64_t level;
  };
  for (const Case& c : {Case{"FULL", 2}, Case{"EXTRA", 3}, Case{"NORMAL", 1}, Case{"OFF", 0}}) {
    SCOPED_TRACE(c.set);
    Connection conn = OpenConn();
    // In WAL mode a commit at NORMAL does not wait for a disk sync but still survives a crash of
    // the process. This mode is stored in the file, while the synchronous level belongs to the
    // connection and is set anew each round.
    ASSERT_FALSE(conn.ExecScript("PRAGMA journal_mode = WAL"));
    ASSERT_FALSE(conn.ExecScript(std::string("PRAGMA synchronous = ") + c.set));
    ASSERT_FALSE(conn.ExecScript("CREATE TABLE IF NOT EXISTS t (a INTEGER, b TEXT)"));
    DB db(std::move(conn));
    // Each text is compiled at its one use: SQLite reads the level when it compiles the pragma.
    auto level = [&db](const char* sql) {
      // No level is -1, so a failed query cannot look like one.
      std::int64_t out = -1;
      EXPECT_FALSE(db.QueryRow(Context(), sql, {}, [&](const Row& row) {
        out = row.Int64(0);
        return Error();
      }));
      return out;
    };
    auto r = db.Exec(Context(), "INSERT INTO t (a, b) VALUES (?, ?)", {7, "x"},
                     Durability::kProcess);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rows_affected, 1);
    EXPECT_EQ(level("PRAGMA synchronous"), c.level);
    // The table does not exist, so this takes the failure path, which must restore the level as
    // well.
    EXPECT_TRUE(
        db.Exec(Context(), "INSERT INTO missing VALUES (1)", {}, Durability::kProcess).error());
    EXPECT_EQ(level("PRAGMA main.synchronous"), c.level);
    EXPECT_EQ(CountT(db), 1);
    // All rounds share one file, so a row left here would make the next count 2.
    ASSERT_FALSE(db.ExecScript(Context(), "DELETE FROM t"));
  }
}

}  // namespace
}  // namespace tobrinel::db
