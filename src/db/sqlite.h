#pragma once

// A thin RAII layer over the SQLite C API: one connection (Conn), its
// prepared statements, and the rows a query yields. Arguments bind by type
// (std::optional and std::nullopt for NULL, core::Time as the stored time
// text); results scan into typed variables the way database/sql's Scan does.
//
// A Conn is used by one thread at a time; the pool (pool.h) hands
// connections to threads. Texts of errors follow the forms callers and
// tests already know ("sql: no rows in result set", "<sqlite text> (<code>)").

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "db/statement_cache.h"

namespace yolvanex::db {

using core::Error;
using core::Result;
using core::Status;

// Bytes stored as a BLOB; a std::string argument is stored as TEXT.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// A value of run-time type, for argument lists built while the program runs
// and for reading columns of unknown type.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// "sql: no rows in result set" (kind kNoRows).
Error ErrNoRows();
// The error of a failed SQLite call on `db`: "<generic text>: <message> (<code>)".
Error SQLiteError(sqlite3* db, int rc);

struct OpenOptions {
  bool read_only = false;
  // A read-write connection creates a missing file unless this is false; a
  // database another program owns must already exist.
  bool create = true;
};

class Conn;
class Rows;

namespace internal {

// One prepared statement taken from its connection's cache (or freshly
// prepared); reset and handed back to the cache when destroyed.
class Stmt {
 public:
  Stmt() = default;
  // `sql` is the cache key; empty for a statement that is not cached.
  Stmt(Conn* conn, sqlite3_stmt* stmt, std::string sql)
      : conn_(conn), stmt_(stmt), sql_(std::move(sql)) {}
  Stmt(Stmt&& other) noexcept { *this = std::move(other); }
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Release(); }

  sqlite3_stmt* get() const { return stmt_; }
  Conn* conn() const { return conn_; }
  // Resets the statement and returns it to the connection.
  void Release();

 private:
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Binding: each Bind advances `index` by the parameters it fills.
Status BindNull(sqlite3_stmt* s, int& index);
Status BindInt64(sqlite3_stmt* s, int& index, int64_t v);
Status BindUint64(sqlite3_stmt* s, int& index, uint64_t v);
Status BindDouble(sqlite3_stmt* s, int& index, double v);
Status BindText(sqlite3_stmt* s, int& index, std::string_view v);
Status BindBlob(sqlite3_stmt* s, int& index, std::string_view bytes);
Status BindTime(sqlite3_stmt* s, int& index, const core::Time& t);
Status BindValue(sqlite3_stmt* s, int& index, const Value& v);

template <typename T>
Status Bind(sqlite3_stmt* s, int& index, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullopt_t> || std::is_same_v<D, std::nullptr_t>) {
    return BindNull(s, index);
  } else if constexpr (IsOptional<D>::value) {
    return v.has_value() ? Bind(s, index, *v) : BindNull(s, index);
  } else if constexpr (std::is_same_v<D, bool>) {
    return BindInt64(s, index, v ? 1 : 0);
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    return BindUint64(s, index, v);
  } else if constexpr (std::is_integral_v<D>) {
    return BindInt64(s, index, v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return BindDouble(s, index, v);
  } else if constexpr (std::is_same_v<D, Blob>) {
    return BindBlob(s, index, v.bytes);
  } else if constexpr (std::is_same_v<D, core::Time>) {
    return BindTime(s, index, v);
  } else if constexpr (std::is_same_v<D, Value>) {
    return BindValue(s, index, v);
  } else if constexpr (std::is_same_v<D, std::vector<Value>> ||
                       std::is_same_v<D, std::span<const Value>>) {
    for (const Value& item : v) {
      if (auto st = BindValue(s, index, item); !st) return st;
    }
    return core::Ok();
  } else {
    static_assert(std::is_convertible_v<const D&, std::string_view>,
                  "no SQL binding for this argument type");
    return BindText(s, index, std::string_view(v));
  }
}

template <typename... Args>
Status BindAll(sqlite3_stmt* s, const Args&... args) {
  int index = 1;
  Status st = core::Ok();
  ((st = st ? Bind(s, index, args) : st), ...);
  if (!st) return st;
  int want = sqlite3_bind_parameter_count(s);
  if (index - 1 != want) {
    return core::Fail("sql: expected {} arguments, got {}", want, index - 1);
  }
  return core::Ok();
}

// Scanning one column into a destination; the error is the bare reason,
// which Rows::Scan wraps with the column's index and name.
Status ScanInt64(sqlite3_stmt* s, int col, int64_t& out);
Status ScanDouble(sqlite3_stmt* s, int col, double& out);
Status ScanBool(sqlite3_stmt* s, int col, bool& out);
Status ScanString(sqlite3_stmt* s, int col, std::string& out);
Status ScanBlob(sqlite3_stmt* s, int col, Blob& out);
Status ScanTime(sqlite3_stmt* s, int col, core::Time& out);
Value ColumnValue(sqlite3_stmt* s, int col);

template <typename T>
Status ScanColumn(sqlite3_stmt* s, int col, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) {
      out.reset();
      return core::Ok();
    }
    typename T::value_type v{};
    if (auto st = ScanColumn(s, col, v); !st) return st;
    out = std::move(v);
    return core::Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    return ScanBool(s, col, out);
  } else if constexpr (std::is_integral_v<T>) {
    int64_t v = 0;
    if (auto st = ScanInt64(s, col, v); !st) return st;
    if (!std::in_range<T>(v)) return core::Fail("value {} out of range", v);
    out = static_cast<T>(v);
    return core::Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (auto st = ScanDouble(s, col, v); !st) return st;
    out = static_cast<T>(v);
    return core::Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ScanString(s, col, out);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return ScanBlob(s, col, out);
  } else if constexpr (std::is_same_v<T, core::Time>) {
    return ScanTime(s, col, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = ColumnValue(s, col);
    return core::Ok();
  } else {
    static_assert(sizeof(T) == 0, "no SQL scan for this destination type");
  }
}

Error ScanError(sqlite3_stmt* s, int col, const Error& reason);

}  // namespace internal

enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

// The result of a query. Iterate with Next(); once it returns false the
// statement is released (and with it a pooled connection), and Err() tells
// whether the rows ended or failed:
//
//   while (rows.Next()) { if (auto st = rows.Scan(id, name); !st) return st; }
//   if (auto st = rows.Err(); !st) return st;
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& other) noexcept { *this = std::move(other); }
  // Releases this object's statement before taking the other's, so that a
  // leased connection is never handed back while its statement is live.
  Rows& operator=(Rows&& other) noexcept;
  ~Rows() { Finish(); }

  bool Next();
  [[nodiscard]] Status Err() const { return err_ ? Status(std::unexpected(*err_)) : core::Ok(); }

  // Reads the current row into `out...`, one destination per column.
  template <typename... T>
  Status Scan(T&... out) {
    if (!on_row_) return core::Fail("sql: Scan called without calling Next");
    int have = sqlite3_column_count(stmt_.get());
    if (have != static_cast<int>(sizeof...(T))) {
      return core::Fail("sql: expected {} destination arguments in Scan, not {}", have,
                        sizeof...(T));
    }
    int col = 0;
    Status st = core::Ok();
    auto one = [&](auto& dest) {
      if (st) {
        if (auto r = internal::ScanColumn(stmt_.get(), col, dest); !r) {
          st = std::unexpected(internal::ScanError(stmt_.get(), col, r.error()));
        }
      }
      ++col;
    };
    (one(out), ...);
    return st;
  }

  // Column access on the current row. Text() stays valid until Next().
  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  // The declared type of a result column that comes from a table ("" else).
  std::string_view ColumnDeclType(int col) const;
  ColumnType Type(int col) const;
  bool IsNull(int col) const { return Type(col) == ColumnType::kNull; }
  int64_t Int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  double Double(int col) const { return sqlite3_column_double(stmt_.get(), col); }
  std::string_view Text(int col) const;
  Value ValueAt(int col) const { return internal::ColumnValue(stmt_.get(), col); }

  // Ends the iteration early and releases the statement.
  void Close() { Finish(); }

 private:
  friend class Conn;
  friend class Pool;
  Rows(internal::Stmt stmt) : stmt_(std::move(stmt)) {}
  void Finish();

  // Keeps a pooled connection leased for as long as the statement lives;
  // declared first so that the statement is released before it.
  std::shared_ptr<void> owner_;
  internal::Stmt stmt_;
  std::optional<Error> err_;
  bool on_row_ = false;
  bool done_ = false;
};

// The result of a query for one row; its error (the query's own, or
// ErrNoRows() when there is no row) appears at Scan.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}

  template <typename... T>
  Status Scan(T&... out) {
    if (!rows_) return std::unexpected(rows_.error());
    Rows& rows = *rows_;
    if (!rows.Next()) {
      if (auto st = rows.Err(); !st) return st;
      return std::unexpected(ErrNoRows());
    }
    Status st = rows.Scan(out...);
    rows.Close();
    return st;
  }

 private:
  Result<Rows> rows_;
};

// One SQLite connection. Not safe for concurrent use; see Pool.
class Conn {
 public:
  // Opens (and creates, unless read-only) the database file at `path`. The
  // path is a plain file name, never a URI; SQLite opens its files with
  // O_CLOEXEC.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, const OpenOptions& options);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs a statement to completion (rows it yields are ignored). Without
  // arguments the text may hold several statements, run in order.
  template <typename... Args>
  Result<ExecResult> Exec(std::string_view sql, const Args&... args) {
    auto prepared = Prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    if (!prepared->rest.empty()) {
      if constexpr (sizeof...(Args) > 0) {
        return core::Fail("sql: arguments given to a text of several statements");
      } else {
        return RunScript(std::move(prepared->stmt), prepared->rest);
      }
    }
    if (prepared->stmt.get() == nullptr) return ExecResult{};
    if (auto st = internal::BindAll(prepared->stmt.get(), args...); !st) {
      return std::unexpected(st.error());
    }
    return Run(prepared->stmt);
  }

  template <typename... Args>
  Result<Rows> Query(std::string_view sql, const Args&... args) {
    auto prepared = Prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    if (!prepared->rest.empty()) return core::Fail("sql: a query must be one statement");
    if (prepared->stmt.get() == nullptr) return core::Fail("sql: empty query");
    if (auto st = internal::BindAll(prepared->stmt.get(), args...); !st) {
      return std::unexpected(st.error());
    }
    return Rows(std::move(prepared->stmt));
  }

  template <typename... Args>
  Row QueryRow(std::string_view sql, const Args&... args) {
    return Row(Query(sql, args...));
  }

  // True while a transaction is open on this connection.
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* handle() const { return db_; }

  // Closes the connection; the destructor does the same, ignoring errors.
  Status Close();

 private:
  friend class internal::Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}

  struct Prepared {
    internal::Stmt stmt;    // nullptr when the text holds no statement
    std::string_view rest;  // statements after the first; empty when none
  };
  // Prepares the first statement of `sql`, from the cache when it was
  // prepared before. Only texts of one statement are cached.
  Result<Prepared> Prepare(std::string_view sql);
  Result<ExecResult> Run(internal::Stmt& stmt);
  Result<ExecResult> RunScript(internal::Stmt first, std::string_view rest);
  void ReturnToCache(std::string sql, sqlite3_stmt* stmt);

  static constexpr size_t kCacheLimit = 48;

  sqlite3* db_ = nullptr;
  internal::StatementCache cache_{kCacheLimit};
};

}  // namespace yolvanex::db
