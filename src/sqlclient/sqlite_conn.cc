// SQLite instance files. Every statement runs under a progress handler that
// interrupts it once the caller's context is done.

#include <sqlite3.h>

#include <string>

#include "sqlclient/answer_value.h"
#include "sqlclient/engines.h"

namespace yolvanex::sqlclient {
namespace {

class SQLiteConn final : public Conn {
 public:
  SQLiteConn() : Conn("sqlite") {}
  ~SQLiteConn() override { sqlite3_close_v2(db_); }

  Status Open(const std::string& path) {
    // Extension loading stays off: the default of the library, never changed.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      return core::Fail(
          Error(fmt::format("open {}: {}", path, sqlite3_errstr(rc)), core::ErrorKind::kInvalid));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    // Setting a pragma reads no page: a file that is no database fails at
    // its first real statement, not here.
    return WithoutCount(Exec(Context::Background(), "PRAGMA foreign_keys = 1"));
  }

  Status Ping(const Context& ctx) override {
    if (auto st = ctx.Err(); !st) return st;
    return core::Ok();
  }

  Result<int64_t> Exec(const Context& ctx, std::string_view sql) override {
    int64_t affected = 0;
    // SQLite copies the text it is given unless it ends in a NUL within the
    // given length: handing it the rest of a long script at every statement
    // would copy the script once per statement. One NUL-terminated copy
    // lets each statement be prepared from where the last one ended.
    const std::string text(sql);
    const char* at = text.c_str();
    const char* const end = at + text.size();
    Guard guard(this, ctx);
    while (at < end) {
      // Statements too short for the progress handler still end here.
      if (auto st = ctx.Err(); !st) return core::Fail(st.error());
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, at, static_cast<int>(end - at + 1), &stmt, &tail);
      if (rc != SQLITE_OK) return core::Fail(Failure(ctx, rc));
      if (stmt == nullptr && tail == at) return core::Fail("SQL contains a NUL byte");
      at = tail;
      if (stmt == nullptr) continue;  // white space or a comment
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return core::Fail(Failure(ctx, rc));
      affected += sqlite3_changes64(db_);
    }
    return affected;
  }

  Result<int64_t> ExecOne(const Context& ctx, std::string_view sql) override {
    // sqlite3_changes64 keeps the count of the last change made before, so
    // a statement that changed nothing (DDL, a SELECT) is told by the total.
    const int64_t before = sqlite3_total_changes64(db_);
    auto st = Each(
        ctx, sql, {}, [](sqlite3_stmt*, int) {}, [](sqlite3_stmt*, int) { return true; },
        /*one=*/true);
    if (!st) return core::Fail(st.error());
    return sqlite3_total_changes64(db_) == before ? 0 : sqlite3_changes64(db_);
  }

  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     const std::vector<Value>& params) override {
    Rows out;
    auto st = Each(
        ctx, sql, params,
        [&](sqlite3_stmt* stmt, int n) {
          for (int i = 0; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(stmt, i));
        },
        [&](sqlite3_stmt* stmt, int n) {
          std::vector<Value> row;
          row.reserve(n);
          for (int i = 0; i < n; ++i) row.push_back(Column(stmt, i));
          out.rows.push_back(std::move(row));
          return true;
        });
    if (!st) return core::Fail(st.error());
    return out;
  }

  Status Stream(const Context& ctx, std::string_view sql, const std::vector<Value>& params,
                const RowReader& reader) override {
    return Each(
        ctx, sql, params,
        [&](sqlite3_stmt* stmt, int n) {
          std::vector<std::string> columns;
          for (int i = 0; i < n; ++i) columns.emplace_back(sqlite3_column_name(stmt, i));
          reader.columns(std::move(columns));
        },
        [&](sqlite3_stmt* stmt, int n) {
          core::Json row = core::Json::array();
          for (int i = 0; i < n; ++i) row.push_back(AnswerValue(Column(stmt, i)));
          return reader.row(std::move(row));
        },
        /*one=*/true);
  }

  void ForbidAttach() override { sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0); }

  Status BeginReadOnly(const Context& ctx) override {
    return WithoutCount(Exec(ctx, "PRAGMA query_only = 1; BEGIN"));
  }
  Status Commit(const Context& ctx) override { return End(ctx, "COMMIT"); }
  Status Rollback(const Context& ctx) override { return End(ctx, "ROLLBACK"); }

 private:
  // Prepares one statement, binds its parameters, hands its columns to
  // `columns` and steps through its rows until `row` returns false. With
  // `one`, a text holding a second statement after it is refused before
  // anything runs (SQLite reads "$...$" as a parameter name and "[...]" as
  // a name, so text that looks quoted elsewhere can hold statements here).
  template <typename Columns, typename Row>
  Status Each(const Context& ctx, std::string_view sql, const std::vector<Value>& params,
              Columns&& columns, Row&& row, bool one = false) {
    Guard guard(this, ctx);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return core::Fail(Failure(ctx, rc));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    if (one &&
        (stmt == nullptr || !OnlyBlank(sql.substr(static_cast<size_t>(tail - sql.data()))))) {
      return core::Fail("Run one SQL statement at a time");
    }
    if (stmt == nullptr) return core::Fail("sql: no statement");
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(params.size())) {
      return core::Fail("sql: expected {} arguments, got {}", want, params.size());
    }
    int index = 1;
    for (const Value& v : params) {
      if (auto st = db::internal::BindValue(stmt, index, v); !st) return core::Fail(st.error());
    }
    int n = sqlite3_column_count(stmt);
    columns(stmt, n);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!row(stmt, n)) return core::Ok();
    }
    if (rc != SQLITE_DONE) return core::Fail(Failure(ctx, rc));
    return core::Ok();
  }

  // Whether `rest` holds no statement: only blanks, comments and ";".
  bool OnlyBlank(std::string_view rest) {
    while (!rest.empty()) {
      sqlite3_stmt* next = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, &tail);
      if (next != nullptr) sqlite3_finalize(next);
      if (rc != SQLITE_OK || next != nullptr) return false;
      rest.remove_prefix(static_cast<size_t>(tail - rest.data()));
    }
    return true;
  }

  // The progress handler of one call: it interrupts the statement when the
  // context is done.
  class Guard {
   public:
    Guard(SQLiteConn* c, const Context& ctx) : c_(c) {
      sqlite3_progress_handler(c_->db_, 1000, &Guard::Check, const_cast<Context*>(&ctx));
    }
    ~Guard() { sqlite3_progress_handler(c_->db_, 0, nullptr, nullptr); }

   private:
    static int Check(void* arg) { return static_cast<Context*>(arg)->Done() ? 1 : 0; }
    SQLiteConn* c_;
  };

  Status End(const Context& ctx, std::string_view word) {
    auto st = Exec(ctx, word);
    Exec(Context::Background(), "PRAGMA query_only = 0").value_or(0);
    if (!st) return core::Fail(st.error());
    return core::Ok();
  }

  Error Failure(const Context& ctx, int rc) {
    if ((rc & 0xff) == SQLITE_INTERRUPT && !ctx.Err()) return ctx.Err().error();
    return db::SQLiteError(db_, rc);
  }

  static Value Column(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(s, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(s, i);
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(s, i);
        return db::Blob{std::string(static_cast<const char*>(p), sqlite3_column_bytes(s, i))};
      }
      case SQLITE_NULL:
        return nullptr;
      default: {
        const unsigned char* p = sqlite3_column_text(s, i);
        return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i));
      }
    }
  }

  sqlite3* db_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSQLite(const core::Context& ctx, const std::string& path) {
  auto conn = std::make_unique<SQLiteConn>();
  if (auto st = conn->Open(path); !st) return core::Fail(st.error());
  if (auto st = conn->Ping(ctx); !st) return core::Fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace yolvanex::sqlclient
