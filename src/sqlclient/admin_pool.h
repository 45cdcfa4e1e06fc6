#pragma once

// Administrator connections to a PostgreSQL database kept open between
// operations. Opening one costs the server a new process, its
// authentication and cold catalogue caches, which on a busy host take longer
// than every statement an operation runs on it. A few stay open: at most one
// per database and kKeptAtMost in all, each closed after kKeptIdle unused,
// and never one that is inside a transaction, has anything unread from the
// server or was cut (Conn::Reusable). A connection serves one operation at a
// time: taken out while it is used, given back when its lease ends.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "sqlclient/conn.h"

namespace yolvanex::sqlclient {

inline constexpr size_t kKeptAtMost = 8;
inline constexpr std::chrono::seconds kKeptIdle{30};

// One operation's use of an administrator connection; gives it back to be
// kept (or closes it when it is no longer reusable) when it ends.
class PooledConn {
 public:
  // `key` names the settings and database the connection was opened with;
  // an empty key is never kept.
  PooledConn(std::string key, std::string database, std::unique_ptr<Conn> conn, bool reused)
      : key_(std::move(key)),
        database_(std::move(database)),
        conn_(std::move(conn)),
        reused_(reused) {}
  PooledConn(PooledConn&& other) noexcept = default;
  PooledConn& operator=(PooledConn&&) = delete;
  ~PooledConn();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  // Whether the connection served an earlier operation.
  bool reused() const { return reused_; }

  // Closes the connection at once instead of giving it back.
  void Close() { conn_.reset(); }

 private:
  std::string key_;
  std::string database_;
  std::unique_ptr<Conn> conn_;
  bool reused_ = false;
};

// The administrator connection that `connect(ctx, engine, database, "")`
// opens, or one kept from an earlier operation with the same settings that
// is still reusable; its errors are connect's. Only PostgreSQL connections
// are kept; those of other engines are closed when their lease ends.
Result<PooledConn> ConnectPooled(const core::Context& ctx, std::string_view engine,
                                 std::string_view database);

// Closes the kept connections to `database`, before it is dropped: the
// server refuses to drop a database that another session is connected to.
void CloseKeptConnections(std::string_view engine, std::string_view database);

// Closes every kept connection. A server stopping in its "smart" mode waits
// for every session to end, kept ones included, until they are closed here
// or time out unused.
void CloseAllKeptConnections();

}  // namespace yolvanex::sqlclient
