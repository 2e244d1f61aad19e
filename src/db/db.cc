/*
 * Runs SQL on one SQLite connection shared by several threads, which take turns at it. A call on
 * DB takes the turn, runs on the Connection and gives the turn back, while a Tx keeps the turn
 * from Begin until it commits, rolls back or is destroyed. The Connection looks the SQL text up in
 * its statement cache, binds the arguments, steps through the rows and resets the statement when
 * the loan ends. Closing happens under the same turn, so a thread that was waiting meanwhile finds
 * the closed flag set once it gets in.
 */
#include "db/db.h"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "base/select.h"

namespace tobrinel::db {

const Error& ErrNoRows() {
  static const Error e("db: no rows in result set");
  return e;
}

const Error& ErrClosed() {
  static const Error e("db: database is closed");
  return e;
}

const Error& ErrTxDone() {
  static const Error e("db: transaction has already been committed or rolled back");
  return e;
}

namespace {

// The one place where SQLite's result codes become errors: "db: <op>: <SQLite's message>".
Error SqlError(sqlite3* db, int rc, std::string_view op) {
  // The message and extended code belong to the handle's most recent call, so this must run before
  // anything else touches the handle. Without a handle only the generic text for rc is left, as in
  // "db: open: out of memory".
  std::string text = "db: ";
  text += op;
  text += ": ";
  int code = rc;
  if (db != nullptr) {
    text += sqlite3_errmsg(db);
    code = sqlite3_extended_errcode(db);
  } else {
    text += sqlite3_errstr(rc);
  }
  return Error::Typed(std::move(text), std::make_shared<SqliteError>(code));
}

// SQLite binds a null pointer as NULL, so empty texts and blobs need a pointer of their own.
const char* NonNull(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

// Statements the cache keeps at most; further texts are prepared for one use each.
constexpr std::size_t kMaxCached = 64;

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalized first, or it would leak; finalizing null does
    // nothing.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::Bind(int index, const Arg& arg) {
  int rc = SQLITE_OK;
  // The bytes are bound without a copy (SQLITE_STATIC): every user resets the statement, which
  // clears the bindings, before the caller's data can go away.
  switch (arg.type()) {
    case Arg::Type::Null:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Arg::Type::Int:
      rc = sqlite3_bind_int64(stmt_, index, arg.int_value());
      break;
    case Arg::Type::Real:
      rc = sqlite3_bind_double(stmt_, index, arg.real_value());
      break;
    case Arg::Type::Text:
      rc = sqlite3_bind_text64(stmt_, index, NonNull(arg.bytes()), arg.bytes().size(),
                               SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Arg::Type::Blob:
      rc = sqlite3_bind_blob64(stmt_, index, NonNull(arg.bytes()), arg.bytes().size(),
                               SQLITE_STATIC);
      break;
  }
  return rc == SQLITE_OK ? Error() : SqlError(db_, rc, "bind");
}

Error Statement::BindAll(Args args) {
  // SQLite reports the highest parameter index, not the number of placeholders: "?1 + ?1" takes
  // one argument, while a lone "?3" takes three.
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(want) != args.size()) {
    return Error("db: bind: statement takes " + std::to_string(want) + " parameters, got " +
                 std::to_string(args.size()));
  }
  // SQLite numbers parameters from 1, whereas result columns count from 0.
  int i = 1;
  for (const Arg& a : args) {
    if (Error e = Bind(i++, a)) return e;
  }
  return Error();
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqlError(db_, rc, "step"));
}

void Statement::Reset() {
  // A reset ends the run but keeps the bindings, so they are cleared separately; otherwise a
  // cached statement would go on pointing at its last caller's bytes.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
// Ask this before reading the column in another form: after a type conversion SQLite no longer
// defines what the column's type is.
bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  // The text is fetched before its length, because fetching may convert the value to UTF-8 and
  // change the byte count. Taking the length from SQLite keeps embedded zero bytes, and NULL reads
  // as an empty string.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

std::string Statement::Bytes(int col) const {
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; IsNull tells them apart.
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// ---- Connection ----

// A statement lent out for one call, bound to its arguments; reset again when given back. A
// cached statement that is already lent out (a query run from inside another one's row
// callback) is not shared: the call gets a statement of its own.
class Connection::Borrowed {
 public:
  explicit Borrowed(Cached* c) : cached_(c), stmt_(&c->stmt) { c->busy = true; }
  explicit Borrowed(Statement own)
      : own_(std::make_unique<Statement>(std::move(own))), stmt_(own_.get()) {}
  // A privately owned statement lives on the heap, so the pointer to it stays valid across the
  // move. The source loses its pointers and its destructor then neither resets the statement nor
  // clears the busy mark.
  Borrowed(Borrowed&& o) noexcept
      : cached_(std::exchange(o.cached_, nullptr)),
        own_(std::move(o.own_)),
        stmt_(std::exchange(o.stmt_, nullptr)) {}
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    // The reset comes before the busy mark is cleared, so a cached statement is idle and unbound
    // when it can be lent again.
    if (stmt_ != nullptr) stmt_->Reset();
    if (cached_ != nullptr) cached_->busy = false;
  }
  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_; }

 private:
  Cached* cached_ = nullptr;
  std::unique_ptr<Statement> own_;
  Statement* stmt_;
};

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { (void)Close(); }

// Escapes the characters that have a meaning in a URI: "?" would start the parameters, "#" a
// fragment, and "%" an escape. The path "a?b%.db" becomes "file:a%3fb%25.db".
std::string Connection::FileURI(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  return uri;
}

Result<Connection> Connection::Open(const std::string& uri) {
  sqlite3* db = nullptr;
  // No mutex inside SQLite: a Connection is used by one thread at a time (the DB's turn).
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; the message is read from it
    // before it is closed.
    Error e = SqlError(db, rc, "open");
    sqlite3_close_v2(db);
    return Fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  return c;
}

Error Connection::ExecScript(const std::string& sql) {
  if (db_ == nullptr) return ErrClosed();
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : SqlError(db_, rc, "exec");
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(ErrClosed());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(SqlError(db_, rc, "prepare"));
  }
  // Text holding only blanks or comments compiles without an error but yields no statement, which
  // stepping could not use.
  if (stmt == nullptr) return Fail(Error("db: prepare: empty statement"));
  return Statement(db_, stmt);
}

// Takes the loan by value: if binding fails, its destructor resets the partly bound statement and
// frees the cache entry.
Result<Connection::Borrowed> Connection::bind(Borrowed b, Args args) {
  if (Error e = b->BindAll(args)) return Fail(e);
  return b;
}

Result<Connection::Borrowed> Connection::borrow(std::string_view sql, Args args) {
  if (db_ == nullptr) return Fail(ErrClosed());
  auto it = cache_.find(sql);
  // Nothing is evicted: once 64 texts are cached, a new one falls through to Prepare below on each
  // use, while the cached ones keep their place.
  if (it == cache_.end() && cache_.size() < kMaxCached) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Fail(SqlError(db_, rc, "prepare"));
    }
    if (stmt == nullptr) return Fail(Error("db: prepare: empty statement"));
    auto c = std::make_unique<Cached>();
    c->stmt = Statement(db_, stmt);
    it = cache_.emplace(std::string(sql), std::move(c)).first;
  }
  // A nested query with the same text finds the entry busy and goes on to a private statement,
  // since rebinding the shared one would disturb the outer query's rows.
  if (it != cache_.end() && !it->second->busy) return bind(Borrowed(it->second.get()), args);
  auto own = Prepare(sql);
  if (!own) return Fail(own.error());
  return bind(Borrowed(std::move(*own)), args);
}

Result<ExecResult> Connection::Exec(std::string_view sql, Args args) {
  auto b = borrow(sql, args);
  if (!b) return Fail(b.error());
  // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
  for (;;) {
    auto row = (*b)->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
  }
  // Both numbers are kept per connection and are changed by row-writing statements only; after a
  // CREATE TABLE, for example, they still describe an earlier write.
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

Error Connection::Query(std::string_view sql, Args args, const RowFunc& each) {
  auto b = borrow(sql, args);
  if (!b) return b.error();
  for (;;) {
    auto row = (*b)->Step();
    if (!row) return row.error();
    if (!*row) return Error();
    // An error from the callback stops the query and is returned unchanged; the loan's destructor
    // resets the statement on each way out.
    if (Error e = each(Row(**b))) return e;
  }
}

Error Connection::QueryRow(std::string_view sql, Args args, const RowFunc& fn) {
  auto b = borrow(sql, args);
  if (!b) return b.error();
  // One step only: rows after the first are neither read nor reported.
  auto row = (*b)->Step();
  if (!row) return row.error();
  if (!*row) return ErrNoRows();
  return fn(Row(**b));
}

Error Connection::Close() {
  if (db_ == nullptr) return Error();
  // Cached statements are finalized while the handle is still open, so that they do not keep it
  // alive past the close.
  cache_.clear();
  // close_v2 also copes with statements a caller still holds: the handle goes once they do.
  int rc = sqlite3_close_v2(db_);
  Error e = rc == SQLITE_OK ? Error() : SqlError(db_, rc, "close");
  db_ = nullptr;
  return e;
}

// ---- DB ----

bool DB::Turn::TryTake() { return !taken_.exchange(true, std::memory_order_acquire); }

void DB::Turn::Give() {
  // The release store pairs with the acquire in TryTake, so the next holder sees what this one did
  // to the connection. The flag is cleared before the wake-up, or woken threads would find the
  // turn still taken.
  taken_.store(false, std::memory_order_release);
  NotifyAll();
}

DB::DB(Connection conn) : conn_(std::move(conn)) {}

DB::~DB() { (void)Close(); }

Error DB::acquire(const Context& ctx) {
  if (closed_.load()) return ErrClosed();
  // The turn is not recursive: a thread that already holds it would wait for itself forever. This
  // also catches a row callback that calls back into the DB that is running it.
  if (owner_.load() == std::this_thread::get_id()) {
    return Error("db: the connection is held by a transaction of this thread");
  }
  if (ctx.Canceled()) return ctx.Err();
  if (Select(ctx, {Case{&turn_, [this] { return turn_.TryTake(); }}}) < 0) return ctx.Err();
  // The database may have been closed while this thread waited, so the flag is read again under
  // the turn, which must be given back on failure.
  if (closed_.load()) {
    turn_.Give();
    return ErrClosed();
  }
  owner_.store(std::this_thread::get_id());
  return Error();
}

void DB::release() {
  // The owner is cleared before the turn is given, since afterwards the store could overwrite the
  // id of the next holder.
  owner_.store(std::thread::id());
  turn_.Give();
}

Error DB::withConn(const Context& ctx, const std::function<Error(Connection&)>& fn) {
  if (Error e = acquire(ctx)) return e;
  Error e = fn(conn_);
  release();
  return e;
}

Error DB::ExecScript(const Context& ctx, const std::string& sql) {
  return withConn(ctx, [&](Connection& c) { return c.ExecScript(sql); });
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, Args args) {
  Result<ExecResult> out;
  Error e = withConn(ctx, [&](Connection& c) {
    out = c.Exec(sql, args);
    return out ? Error() : out.error();
  });
  if (e) return Fail(e);
  return out;
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, Args args,
                           Durability durability) {
  if (durability == Durability::kDisk) return Exec(ctx, sql, args);
  Result<ExecResult> out;
  Error e = withConn(ctx, [&](Connection& c) {
    // The level is read and set by statements prepared anew each time: SQLite applies a
    // "synchronous" pragma, and reads its value, when it compiles the statement, so a cached
    // one would repeat the value of its first use.
    std::int64_t level = -1;
    {
      auto st = c.Prepare("PRAGMA synchronous");
      if (!st) return st.error();
      auto row = st->Step();
      if (!row) return row.error();
      // With no row the level stays -1 and the setting is left alone.
      if (*row) level = st->Int64(0);
    }
    // 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA: only a level above NORMAL is lowered for the statement.
    static constexpr const char* kRestore[] = {"", "", "PRAGMA synchronous = FULL",
                                               "PRAGMA synchronous = EXTRA"};
    // Also keeps the index into kRestore at 2 or 3. At FULL the statement runs under NORMAL and
    // FULL is set again after it; at NORMAL or OFF nothing is switched.
    const bool lower = level == 2 || level == 3;
    if (lower) {
      if (Error se = c.ExecScript("PRAGMA synchronous = NORMAL")) return se;
    }
    out = c.Exec(sql, args);
    // Restoring comes before the statement's own result is examined, so it is attempted after a
    // failed statement too.
    if (lower) {
      if (Error se = c.ExecScript(kRestore[level])) {
        // The connection must not stay below the level its opener chose.
        if (out) out = Fail(se);
        return se;
      }
    }
    return out ? Error() : out.error();
  });
  if (e) return Fail(e);
  return out;
}

Error DB::Query(const Context& ctx, std::string_view sql, Args args, const RowFunc& each) {
  return withConn(ctx, [&](Connection& c) { return c.Query(sql, args, each); });
}

Error DB::QueryRow(const Context& ctx, std::string_view sql, Args args, const RowFunc& fn) {
  return withConn(ctx, [&](Connection& c) { return c.QueryRow(sql, args, fn); });
}

Error DB::Ping(const Context& ctx) {
  // Reading the schema version makes SQLite consult the database itself, which a constant SELECT
  // would not.
  return QueryRow(ctx, "PRAGMA schema_version", {}, [](const Row&) { return Error(); });
}

Result<Tx> DB::Begin(const Context& ctx) {
  if (Error e = acquire(ctx)) return Fail(e);
  // A plain BEGIN is deferred: SQLite takes no file lock until the first read or write, so a lock
  // conflict shows up in a later statement rather than here.
  auto r = conn_.Exec("BEGIN");
  if (!r) {
    release();
    return Fail(r.error());
  }
  // On success the turn is not released; it passes to the Tx, which gives it back when it ends.
  return Tx(this, ctx);
}

Error DB::Close() {
  if (closed_.load()) return Error();
  // A thread with an open transaction already has the turn, and acquire would refuse it.
  bool held = owner_.load() == std::this_thread::get_id();
  if (!held) {
    // Losing the race to another closer counts as success, as does a second Close.
    if (Error e = acquire(Context())) return closed_.load() ? Error() : e;
  }
  closed_.store(true);
  Error e = conn_.Close();
  // If the turn was already held, its holder still releases it: a Tx does so in end, which copes
  // with a closed connection.
  if (!held) release();
  return e;
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)), ctx_(std::move(o.ctx_)) {}

Tx::~Tx() {
  // A moved-from or finished Tx has no db_, so only one still open is rolled back, and the error
  // of that is dropped.
  if (db_ != nullptr) (void)end("ROLLBACK");
}

// Runs before each statement and before a commit. A cancelled context rolls back at once and frees
// the turn; that call returns the context's error and later ones ErrTxDone.
Error Tx::usable() {
  if (db_ == nullptr) return ErrTxDone();
  if (ctx_.Canceled()) {
    (void)end("ROLLBACK");
    return ctx_.Err();
  }
  return Error();
}

Error Tx::end(const char* sql) {
  Connection& c = db_->conn_;
  Error e;
  // SQLite may have rolled back already by itself (after an I/O error, for example).
  if (c.is_open() && sqlite3_get_autocommit(c.raw()) == 0) {
    auto r = c.Exec(sql);
    if (!r) e = r.error();
    // A COMMIT can fail and leave the transaction open, for example when the database is busy. It
    // is rolled back here, so the next holder of the turn does not inherit it.
    if (e && sqlite3_get_autocommit(c.raw()) == 0) (void)c.Exec("ROLLBACK");
  } else if (std::string_view(sql) == "COMMIT") {
    e = Error("db: commit: the transaction was rolled back by an earlier error");
  }
  // The Tx is detached before the turn is given away, because from then on another thread may be
  // using the connection.
  DB* db = std::exchange(db_, nullptr);
  db->release();
  return e;
}

Result<ExecResult> Tx::Exec(std::string_view sql, Args args) {
  if (Error e = usable()) return Fail(e);
  return db_->conn_.Exec(sql, args);
}

Error Tx::Query(std::string_view sql, Args args, const RowFunc& each) {
  if (Error e = usable()) return e;
  return db_->conn_.Query(sql, args, each);
}

Error Tx::QueryRow(std::string_view sql, Args args, const RowFunc& fn) {
  if (Error e = usable()) return e;
  return db_->conn_.QueryRow(sql, args, fn);
}

Error Tx::Commit() {
  if (Error e = usable()) return e;
  return end("COMMIT");
}

Error Tx::Rollback() {
  // Skips the context check, so rolling back also works under a cancelled context and reports the
  // rollback's own result.
  if (db_ == nullptr) return ErrTxDone();
  return end("ROLLBACK");
}

}  // namespace tobrinel::db
