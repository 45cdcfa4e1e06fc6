#pragma once

// One connection to a database engine, owned by the operation that opened it
// and closed when it goes out of scope. Every call honours the context it is
// given: its deadline or its cancellation ends the call (and, on a server, the
// statement running there) with the context's error.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "db/sqlite.h"

namespace yolvanex::sqlclient {

using core::Context;
using core::Error;
using core::Result;
using core::Status;
using db::Value;

// Receives one statement's result as it is read: the column names once, then
// each row with its values as answers show them (AnswerValue), until it
// returns false, after which the rest of the result is read and dropped.
struct RowReader {
  std::function<void(std::vector<std::string> columns)> columns;
  std::function<bool(core::Json row)> row;
};

// The rows a query produced, with its column names; values are typed as the
// engine reported them (NULL, integers, floating point, text, bytes).
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// One statement of a batch (Conn::Batch) with its parameters, bound as in
// Conn::Query.
struct Statement {
  std::string sql;
  std::vector<Value> params;
};

class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The engine id: "mariadb", "mysql", "postgresql" or "sqlite".
  const std::string& engine() const { return engine_; }

  // Checks that the connection answers.
  virtual Status Ping(const Context& ctx) = 0;
  // Runs every statement of `sql` (several may be separated by ";") and
  // answers the rows changed by all of them.
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view sql) = 0;
  // Runs exactly one statement (a text holding another fails) and answers
  // the rows it changed, 0 where the engine cannot tell.
  virtual Result<int64_t> ExecOne(const Context& ctx, std::string_view sql) = 0;
  // Runs one statement with its parameters bound ("?" on MariaDB, MySQL and
  // SQLite, "$1" on PostgreSQL) and answers its rows.
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql,
                             const std::vector<Value>& params = {}) = 0;

  // Runs exactly one statement like Query (a text holding another fails),
  // handing its rows to `reader` one by one instead of keeping them: a
  // result is never held whole in memory.
  virtual Status Stream(const Context& ctx, std::string_view sql, const std::vector<Value>& params,
                        const RowReader& reader) = 0;

  // The outcome of an Exec whose row count does not matter.
  inline Status WithoutCount(const Result<int64_t>& r) {
    if (!r) return std::unexpected(r.error());
    return core::Ok();
  }

  // Keeps this connection from ever attaching another database file (an
  // SQLite connection that runs users' statements); no-op elsewhere.
  virtual void ForbidAttach() {}

  // The SCRAM-SHA-256 verifier of `password` for `role`, computed here, to
  // set a PostgreSQL role's password with: the password itself then never
  // reaches the server, whose statement log would keep it. Other engines
  // have none.
  virtual Result<std::string> PasswordVerifier(std::string_view role, std::string_view password) {
    (void)role;
    (void)password;
    return core::Fail("{}: no password verifiers", engine_);
  }

  // Sends every statement of `batch` at once and reads their results in one
  // exchange with the server, where each on its own would cost a round trip.
  // Unless they hold BEGIN and COMMIT of their own, the statements run as one
  // transaction: the first failure undoes them all and skips the rest, and
  // `failed` (when given) then tells which statement it was. Answers each
  // statement's rows, in order. PostgreSQL only.
  virtual Result<std::vector<Rows>> Batch(const Context& ctx, const std::vector<Statement>& batch,
                                          size_t* failed = nullptr) {
    (void)ctx;
    (void)batch;
    (void)failed;
    return core::Fail("{}: no statement batches", engine_);
  }

  // Whether the connection can serve another operation as it stands: open,
  // outside any transaction, and with nothing unread from the server (a
  // server that ended the session has said so there). Only connections of
  // engines whose administrator connections are kept for reuse answer true.
  virtual bool Reusable() const { return false; }

  // A read-only transaction for the next statements, ended by Commit or
  // Rollback (ReadOnlyTx below does so on every path).
  virtual Status BeginReadOnly(const Context& ctx) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Rollback(const Context& ctx) = 0;

 protected:
  explicit Conn(std::string engine) : engine_(std::move(engine)) {}

 private:
  std::string engine_;
};

// The outcome of an Exec whose row count does not matter.
inline Status WithoutCount(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

// A read-only transaction that is rolled back unless committed.
class ReadOnlyTx {
 public:
  static Result<ReadOnlyTx> Begin(const Context& ctx, Conn& conn);
  ReadOnlyTx(ReadOnlyTx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ReadOnlyTx& operator=(ReadOnlyTx&&) = delete;
  ~ReadOnlyTx();
  Status Commit(const Context& ctx);

 private:
  explicit ReadOnlyTx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

}  // namespace yolvanex::sqlclient
