#include "sqlclient/conn.h"

namespace yolvanex::sqlclient {

Result<ReadOnlyTx> ReadOnlyTx::Begin(const Context& ctx, Conn& conn) {
  if (auto st = conn.BeginReadOnly(ctx); !st) return core::Fail(st.error());
  return ReadOnlyTx(&conn);
}

ReadOnlyTx::~ReadOnlyTx() {
  // A rollback after the caller's deadline still runs, briefly, so that the
  // connection is never left inside the transaction.
  if (conn_ != nullptr) {
    [[maybe_unused]] auto st =
        conn_->Rollback(Context::Background().WithTimeout(std::chrono::seconds(5)));
  }
}

Status ReadOnlyTx::Commit(const Context& ctx) {
  Conn* conn = std::exchange(conn_, nullptr);
  return conn->Commit(ctx);
}

}  // namespace yolvanex::sqlclient
