// A thin RAII layer over the SQLite C API, shared by the outbox, the uploader and the syncer.
//
//   Connection  one sqlite3 handle with its cache of prepared statements. Move-only and not
//               thread-safe: one thread at a time.
//   Statement   one prepared statement with typed binds and columns. Move-only.
//   DB          the handle the modules share: exactly one Connection, on which every statement
//               and every transaction takes its turn. Thread-safe.
//   Tx          a transaction on a DB. It holds the connection from Begin until Commit or
//               Rollback, and rolls back when it is destroyed uncommitted.
//
// SQL is always a constant of the calling code; values from outside go in as bound parameters
// (Arg), never into the SQL text. Errors are tobrinel::Error values whose text starts with "db: ";
// the SQLite result code is kept as a SqliteError detail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tobrinel::db {

// "db: no rows in result set": QueryRow found nothing. Returned as it is, never wrapped.
const Error& ErrNoRows();
// "db: database is closed"
const Error& ErrClosed();
// "db: transaction has already been committed or rolled back"
const Error& ErrTxDone();

// The SQLite result code behind an error: As<SqliteError>(err)->code.
struct SqliteError : ErrorDetail {
  explicit SqliteError(int c) : code(c) {}
  int code;  // extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE
  int primary() const { return code & 0xff; }
};

// Bytes to be bound as a BLOB (a plain string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// One bound parameter: NULL, an integer, a real, a text or a blob. Text and blob bytes are
// borrowed, not copied: the caller's data must live until the call that binds it returns.
class Arg {
 public:
  enum class Type { Null, Int, Real, Text, Blob };
  Arg(std::nullptr_t) : type_(Type::Null) {}
  Arg(int v) : type_(Type::Int), i_(v) {}
  Arg(long v) : type_(Type::Int), i_(v) {}
  Arg(long long v) : type_(Type::Int), i_(v) {}
  Arg(double v) : type_(Type::Real), d_(v) {}
  Arg(std::string_view v) : type_(Type::Text), s_(v) {}
  Arg(const std::string& v) : type_(Type::Text), s_(v) {}
  Arg(const char* v) : type_(Type::Text), s_(v) {}
  Arg(Blob v) : type_(Type::Blob), s_(v.bytes) {}

  Type type() const { return type_; }
  std::int64_t int_value() const { return i_; }
  double real_value() const { return d_; }
  std::string_view bytes() const { return s_; }

 private:
  Type type_;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

using Args = std::initializer_list<Arg>;

class Row;

// One prepared statement. Indexes of parameters start at 1, those of columns at 0 (as in SQLite).
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Error Bind(int index, const Arg& arg);
  // Binds args to the parameters 1..n.
  Error BindAll(Args args);
  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Makes the statement ready to run again, with no parameters bound.
  void Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  std::int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  // The column's bytes as they are stored (for BLOB columns).
  std::string Bytes(int col) const;

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The current row of a query, handed to the row callback. Valid only during the callback.
class Row {
 public:
  explicit Row(const Statement& s) : s_(s) {}
  int ColumnCount() const { return s_.ColumnCount(); }
  bool IsNull(int col) const { return s_.IsNull(col); }
  std::int64_t Int64(int col) const { return s_.Int64(col); }
  double Double(int col) const { return s_.Double(col); }
  std::string Text(int col) const { return s_.Text(col); }
  std::string Bytes(int col) const { return s_.Bytes(col); }

 private:
  const Statement& s_;
};

// Called for each row; an error stops the query and is returned as it is.
using RowFunc = std::function<Error(const Row&)>;

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// One sqlite3 connection. Statements run through Exec/Query/QueryRow are prepared once and kept
// for the life of the connection (a bounded cache keyed by the SQL text).
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (and creates) the database named by `uri`, which may be a "file:" URI.
  static Result<Connection> Open(const std::string& uri);
  // The "file:" URI of a path. '%', '?' and '#' are escaped: a data directory under a user name
  // holding one of them must still open its own file.
  static std::string FileURI(const std::string& path);

  // Runs a script of statements without parameters (pragmas, schema).
  Error ExecScript(const std::string& sql);
  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  Error Query(std::string_view sql, Args args, const RowFunc& each);
  // The first row only; ErrNoRows when there is none.
  Error QueryRow(std::string_view sql, Args args, const RowFunc& fn);
  // A statement of the caller's own, outside the cache.
  Result<Statement> Prepare(std::string_view sql);

  // Finalizes the cached statements and closes the handle. Idempotent.
  Error Close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

 private:
  struct Cached {
    Statement stmt;
    bool busy = false;
  };
  class Borrowed;
  // A statement for `sql` (from the cache when it is free), bound to `args`.
  Result<Borrowed> borrow(std::string_view sql, Args args);
  static Result<Borrowed> bind(Borrowed b, Args args);

  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Cached>, std::less<>> cache_;
};

class Tx;

// How far a write has gone when the call that made it returns.
enum class Durability {
  // As far as the database was opened for: the outbox's file (synchronous FULL in WAL mode) is
  // flushed to the disk at every commit, so the write survives a power loss. Every write is made
  // so unless its caller asks for less.
  kDisk,
  // Handed to the OS without waiting for the disk (synchronous NORMAL for this one statement):
  // the write survives a kill of the process at once, and a crash of the machine once a later
  // kDisk commit or a checkpoint has flushed the log after it. A crash of the machine can lose
  // only the newest of such writes, never one without those that came after it: the file is
  // then as it was at some earlier moment, as after a kill at that moment. For records that are
  // made again when lost (how far a delivery got), where waiting for the disk would cost a flush
  // per record.
  kProcess,
};

// The shared handle: one Connection and a turn on it. A caller waits for the turn (or for its
// context to end), runs its statement or transaction, and gives the turn back.
//
// REQUIRES: a thread that holds a Tx issues its statements through that Tx, not through the DB,
// which would wait for the turn the thread holds itself. A call of the DB from the thread that
// began the Tx fails with an error instead of waiting forever. Every Tx ends before the DB does.
class DB {
 public:
  explicit DB(Connection conn);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Error ExecScript(const Context& ctx, const std::string& sql);
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {});
  // One statement in a transaction of its own, committed as `durability` says.
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args,
                          Durability durability);
  Error Query(const Context& ctx, std::string_view sql, Args args, const RowFunc& each);
  Error QueryRow(const Context& ctx, std::string_view sql, Args args, const RowFunc& fn);
  // Reads the database header: fails when the file is not a database or cannot be read.
  Error Ping(const Context& ctx);

  // Begins a deferred transaction once the connection is free. `ctx` governs the transaction:
  // once it has ended, the next use of the Tx rolls it back and fails with the context's error.
  Result<Tx> Begin(const Context& ctx);

  // Waits for the running statement or transaction, then closes the connection. Later calls fail
  // with ErrClosed. Idempotent.
  Error Close();

 private:
  friend class Tx;
  // The turn on the connection: a capacity-1 token that waiters take through Select.
  class Turn : public Notifier {
   public:
    bool TryTake();
    void Give();

   private:
    std::atomic<bool> taken_{false};
  };

  Error acquire(const Context& ctx);
  void release();
  // Runs fn on the connection in one turn.
  Error withConn(const Context& ctx, const std::function<Error(Connection&)>& fn);

  Connection conn_;  // used only by the holder of the turn
  Turn turn_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> closed_{false};
};

class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back unless committed.
  ~Tx();

  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  Error Query(std::string_view sql, Args args, const RowFunc& each);
  Error QueryRow(std::string_view sql, Args args, const RowFunc& fn);

  // Commits and gives the connection back. On failure the transaction is rolled back.
  Error Commit();
  // Rolls back and gives the connection back; ErrTxDone when already ended.
  Error Rollback();

 private:
  friend class DB;
  Tx(DB* db, Context ctx) : db_(db), ctx_(std::move(ctx)) {}
  // ErrTxDone after the end; rolls back when the context has ended.
  Error usable();
  Error end(const char* sql);

  DB* db_;
  Context ctx_;
};

}  // namespace tobrinel::db
