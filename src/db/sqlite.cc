/*
 * Runs SQL on one SQLite connection and converts values between C++ and SQLite in both directions.
 * A text first goes through Prepare, which takes a compiled statement from the cache or compiles
 * it; arguments are then bound from index 1, and the statement is either stepped to its end by Run
 * or walked row by row through Rows. Releasing a statement resets it and hands it back to the
 * connection under its SQL text, or finalizes it when it has no such key. Failures come back as
 * Error values.
 */
#include "db/sqlite.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>

#include "core/gotext.h"
#include "core/gotime.h"
#include "core/paths.h"
#include "db/sqlite_process.h"

namespace yolvanex::db {

Error ErrNoRows() { return core::NewError(core::ErrorKind::kNoRows, "sql: no rows in result set"); }

Error SQLiteError(sqlite3* db, int rc) {
  std::string_view generic = sqlite3_errstr(rc);
  std::string_view message = db != nullptr ? sqlite3_errmsg(db) : generic;
  // Busy errors say so in words as well, since callers retry on them.
  std::string_view busy = (rc == SQLITE_BUSY) ? " (SQLITE_BUSY)" : "";
  if (message == generic) return Error(fmt::format("{} ({}){}", generic, rc, busy));
  return Error(fmt::format("{}: {} ({}){}", generic, message, rc, busy));
}

namespace {

// Skips semicolons and whitespace, so "; \nSELECT 2" becomes "SELECT 2" and "; " becomes empty.
// SQL comments are kept and therefore count as further text.
std::string_view TrimStatementGap(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ';' || s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  return s.substr(i);
}

Status BindResult(sqlite3_stmt* s, int rc) {
  if (rc == SQLITE_OK) return core::Ok();
  return std::unexpected(SQLiteError(sqlite3_db_handle(s), rc));
}

std::string_view ColumnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its byte count. The view dies at the next step, reset or conversion of this column.
  int n = sqlite3_column_bytes(s, col);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
}

std::string_view ColumnBlob(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
  int n = sqlite3_column_bytes(s, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an empty
  // view.
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
}

// The float formatting Go uses when it turns a float64 into text ('g', shortest).
std::string FloatText(double d) { return fmt::format("{}", d); }

}  // namespace

namespace internal {

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // This object's old statement goes back to its connection first; overwriting stmt_ directly
    // would leak it.
    Release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    // A moved-from string may still hold text, and an empty key is what marks a statement as not
    // cached.
    other.sql_.clear();
  }
  return *this;
}

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  // The result is ignored because reset merely repeats the error of the last step. Resetting ends
  // the statement's hold on the database, and clearing the bindings keeps old arguments from
  // leaking into the next use.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (conn_ != nullptr && !sql_.empty()) {
    conn_->ReturnToCache(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  conn_ = nullptr;
  sql_.clear();
}

Status BindNull(sqlite3_stmt* s, int& index) {
  // Parameters count from 1. The index moves on even if binding fails, and BindAll later compares
  // index - 1 with the number of parameters in the SQL.
  return BindResult(s, sqlite3_bind_null(s, index++));
}

Status BindInt64(sqlite3_stmt* s, int& index, int64_t v) {
  return BindResult(s, sqlite3_bind_int64(s, index++, v));
}

Status BindUint64(sqlite3_stmt* s, int& index, uint64_t v) {
  // SQLite integers are signed 64-bit: 9223372036854775807 still binds, one more is refused here
  // instead of turning negative.
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    return core::Fail(
        "sql: converting argument ${} type: uint64 values with high bit set are not supported",
        index);
  }
  return BindInt64(s, index, static_cast<int64_t>(v));
}

Status BindDouble(sqlite3_stmt* s, int& index, double v) {
  return BindResult(s, sqlite3_bind_double(s, index++, v));
}

Status BindText(sqlite3_stmt* s, int& index, std::string_view v) {
  // SQLITE_TRANSIENT: rows of a query are stepped after the call that bound
  // its arguments has returned, so SQLite keeps its own copy.
  return BindResult(
      s, sqlite3_bind_text64(s, index++, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status BindBlob(sqlite3_stmt* s, int& index, std::string_view bytes) {
  return BindResult(s,
                    sqlite3_bind_blob64(s, index++, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status BindTime(sqlite3_stmt* s, int& index, const core::Time& t) {
  // The temporary string may vanish after this call, since BindText has SQLite copy it.
  return BindText(s, index, core::GoTimeString(t));
}

Status BindValue(sqlite3_stmt* s, int& index, const Value& v) {
  // The type is known only at run time, so visit picks the alternative; the last branch is Blob,
  // the only one left.
  return std::visit(
      [&](const auto& x) -> Status {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return BindNull(s, index);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          return BindInt64(s, index, x);
        } else if constexpr (std::is_same_v<X, double>) {
          return BindDouble(s, index, x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return BindText(s, index, x);
        } else {
          return BindBlob(s, index, x.bytes);
        }
      },
      v);
}

Status ScanInt64(sqlite3_stmt* s, int col, int64_t& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(s, col);
      return core::Ok();
    case SQLITE_NULL:
      return core::Fail("converting NULL to int64 is unsupported");
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, col);
      // Only whole numbers in range pass: 3.0 gives 3, while 3.5 and NaN fail. The upper limit
      // rounds to 2^63, which int64_t cannot hold, so it is excluded; -2^63 fits and is included.
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        out = static_cast<int64_t>(d);
        return core::Ok();
      }
      return core::Fail("converting driver.Value type float64 (\"{}\") to a int64: invalid syntax",
                        FloatText(d));
    }
    // TEXT and BLOB both land here and are parsed as decimal text.
    default: {
      std::string_view text = ColumnText(s, col);
      auto v = core::Atoi(text);
      if (!v) {
        return core::Fail("converting driver.Value type string ({}) to a int64: invalid syntax",
                          core::Quote(text));
      }
      out = *v;
      return core::Ok();
    }
  }
}

Status ScanDouble(sqlite3_stmt* s, int col, double& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = sqlite3_column_double(s, col);
      return core::Ok();
    case SQLITE_NULL:
      return core::Fail("converting NULL to float64 is unsupported");
    default: {
      std::string_view text = ColumnText(s, col);
      double d = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      // The whole text must be consumed, so "1.5x" fails rather than reading as 1.5.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return core::Fail("converting driver.Value type string ({}) to a float64: invalid syntax",
                          core::Quote(text));
      }
      out = d;
      return core::Ok();
    }
  }
}

Status ScanBool(sqlite3_stmt* s, int col, bool& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(s, col);
      // Only 0 and 1 count as booleans; a stored 2 is an error, not true.
      if (v != 0 && v != 1) return core::Fail("sql/driver: couldn't convert {} into type bool", v);
      out = v == 1;
      return core::Ok();
    }
    case SQLITE_NULL:
      return core::Fail("converting NULL to bool is unsupported");
    case SQLITE_FLOAT:
      return core::Fail("sql/driver: couldn't convert {} into type bool",
                        FloatText(sqlite3_column_double(s, col)));
    default: {
      std::string_view text = ColumnText(s, col);
      auto v = core::ParseBool(text);
      if (!v)
        return core::Fail("sql/driver: couldn't convert {} into type bool", core::Quote(text));
      out = *v;
      return core::Ok();
    }
  }
}

Status ScanString(sqlite3_stmt* s, int col, std::string& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL:
      return core::Fail("converting NULL to string is unsupported");
    // Blob bytes are copied as they are, while the default branch lets SQLite turn numbers into
    // text, so 42 reads as "42".
    case SQLITE_BLOB:
      out.assign(ColumnBlob(s, col));
      return core::Ok();
    default:
      out.assign(ColumnText(s, col));
      return core::Ok();
  }
}

Status ScanBlob(sqlite3_stmt* s, int col, Blob& out) {
  // As with a Go byte slice, NULL reads as no bytes.
  out.bytes.assign(ColumnBlob(s, col));
  return core::Ok();
}

Status ScanTime(sqlite3_stmt* s, int col, core::Time& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      out = core::Time::FromUnix(sqlite3_column_int64(s, col));
      return core::Ok();
    case SQLITE_TEXT: {
      // The destination is assigned only after parsing succeeds, so a bad text leaves it
      // unchanged.
      auto t = core::ParseStoredTime(ColumnText(s, col));
      if (!t) {
        return core::Fail(
            "unsupported Scan, storing driver.Value type string into type *time.Time");
      }
      out = *t;
      return core::Ok();
    }
    case SQLITE_NULL:
      return core::Fail("unsupported Scan, storing driver.Value type <nil> into type *time.Time");
    default:
      return core::Fail("unsupported Scan, storing driver.Value type {} into type *time.Time",
                        sqlite3_column_type(s, col) == SQLITE_FLOAT ? "float64" : "[]uint8");
  }
}

Value ColumnValue(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, col);
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, col);
    case SQLITE_TEXT:
      // Copied, because SQLite's buffer does not outlive the current row.
      return std::string(ColumnText(s, col));
    case SQLITE_BLOB:
      return Blob{std::string(ColumnBlob(s, col))};
    default:
      return nullptr;
  }
}

Error ScanError(sqlite3_stmt* s, int col, const Error& reason) {
  const char* name = sqlite3_column_name(s, col);
  return core::Errorf("sql: Scan error on column index {}, name {}: {}", col,
                      core::Quote(name != nullptr ? name : ""), reason);
}

}  // namespace internal

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // Finish releases the old statement before its owner_; taking the other's members first would
    // reverse that order for a leased connection.
    Finish();
    stmt_ = std::move(other.stmt_);
    owner_ = std::move(other.owner_);
    err_ = std::move(other.err_);
    on_row_ = std::exchange(other.on_row_, false);
    // The source is marked done, so calling Next on it returns false.
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

bool Rows::Next() {
  if (done_ || stmt_.get() == nullptr) return false;
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    return true;
  }
  // The error is saved before Finish, which clears the statement needed to reach the connection.
  if (rc != SQLITE_DONE) err_ = SQLiteError(sqlite3_db_handle(stmt_.get()), rc);
  Finish();
  return false;
}

void Rows::Finish() {
  done_ = true;
  on_row_ = false;
  // The statement must go back while its connection is still leased, so owner_ is dropped second.
  // Running this twice does no harm.
  stmt_.Release();
  owner_.reset();
}

int Rows::ColumnCount() const { return sqlite3_column_count(stmt_.get()); }

std::string_view Rows::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_.get(), col);
  return name != nullptr ? name : "";
}

std::string_view Rows::ColumnDeclType(int col) const {
  const char* type = sqlite3_column_decltype(stmt_.get(), col);
  return type != nullptr ? type : "";
}

// Ask for the type before reading the column in another form; after a conversion SQLite leaves the
// reported type undefined.
ColumnType Rows::Type(int col) const {
  switch (sqlite3_column_type(stmt_.get(), col)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

std::string_view Rows::Text(int col) const { return ColumnText(stmt_.get(), col); }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const OpenOptions& options) {
  // SQLite would stop at an embedded NUL and open a different, shorter path.
  if (core::path::HasNul(path)) return std::unexpected(core::PathError("open", path, EINVAL));
  internal::PrepareSQLiteProcess();
  // NOMUTEX drops SQLite's own locking, which is why one thread at a time may use the connection.
  // EXRESCODE makes calls return detailed codes such as 2067 instead of 19.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, so the error is built
    // first, and it must then be closed.
    Error err = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  if (db_ == nullptr) return;
  cache_.Clear();
  sqlite3_close_v2(db_);
}

Status Conn::Close() {
  if (db_ == nullptr) return core::Ok();
  cache_.Clear();
  // Plain close refuses while a statement is unfinalized, for example one held by a live Rows, and
  // that refusal is reported to the caller.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = SQLiteError(db_, rc);
    sqlite3_close_v2(db_);  // closes once its last statement is finalized
    // With db_ null, a statement released later is finalized by ReturnToCache, which lets SQLite
    // free the connection.
    db_ = nullptr;
    return std::unexpected(err);
  }
  db_ = nullptr;
  return core::Ok();
}

Result<Conn::Prepared> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return core::Fail("sql: connection is already closed");
  if (auto cached = cache_.Take(sql)) {
    // The key travels with the statement so that Release can return it under the same text.
    return Prepared{internal::Stmt(this, cached->stmt, std::move(cached->sql)), {}};
  }
  if (sql.size() > static_cast<size_t>(INT_MAX)) return core::Fail("sql: statement too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(SQLiteError(db_, rc));
  // This view points into the caller's text, which must outlive the returned Prepared.
  std::string_view rest = TrimStatementGap(sql.substr(static_cast<size_t>(tail - sql.data())));
  // The statement is null when the text holds only blanks or comments. The empty key keeps it, and
  // the first part of a script, out of the cache.
  if (stmt == nullptr || !rest.empty()) return Prepared{internal::Stmt(this, stmt, {}), rest};
  return Prepared{internal::Stmt(this, stmt, std::string(sql)), {}};
}

Result<ExecResult> Conn::Run(internal::Stmt& stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(SQLiteError(db_, rc));
  // Both numbers belong to the connection, not the statement, so they are read before anything
  // else runs on it.
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

// Stops at the first failure; earlier statements keep their effect unless the script opened a
// transaction. On success the result is the last statement's, not a sum.
Result<ExecResult> Conn::RunScript(internal::Stmt first, std::string_view rest) {
  ExecResult result;
  if (first.get() != nullptr) {
    auto r = Run(first);
    if (!r) return r;
    result = *r;
  }
  first.Release();
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the previous one ran, so a script can create a table
    // and then insert into it.
    int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(SQLiteError(db_, rc));
    internal::Stmt stmt(this, raw, {});
    rest = TrimStatementGap(rest.substr(static_cast<size_t>(tail - rest.data())));
    // A trailing comment compiles to nothing; rest has already advanced, so the loop still ends.
    if (raw == nullptr) continue;
    auto r = Run(stmt);
    if (!r) return r;
    result = *r;
  }
  return result;
}

void Conn::ReturnToCache(std::string sql, sqlite3_stmt* stmt) {
  if (db_ == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.Put({std::move(sql), stmt});
}

}  // namespace yolvanex::db
