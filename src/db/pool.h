#pragma once

// A pool of connections to one SQLite file, safe for any number of threads.
// Every statement run on the pool borrows a connection for as long as it
// needs one (a query until its rows end); Acquire() lends one for exclusive
// use, which is how a caller pins several statements to one connection
// (transactions, per-connection pragmas). Connections open lazily, run the
// pool's setup pragmas first, and are kept idle up to a limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace yolvanex::db {

struct PoolOptions {
  // 0 means no limit. Go's database/sql defaults: unlimited open, 2 idle.
  int max_open = 0;
  int max_idle = 2;
  // Run in order on every new connection before it is first used
  // ("PRAGMA foreign_keys=1", ...). A failure discards the connection.
  std::vector<std::string> setup;
  OpenOptions open;
};

struct PoolStats {
  int max_open = 0;
  int open = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
  int64_t max_idle_closed = 0;
};

class Pool;
class Tx;

// One connection lent for exclusive use; returned to the pool when the lease
// ends. A transaction left open on it is rolled back first.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept { *this = std::move(other); }
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { Release(); }

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  template <typename... Args>
  Result<ExecResult> Exec(std::string_view sql, const Args&... args) {
    return conn_->Exec(sql, args...);
  }
  template <typename... Args>
  Result<Rows> Query(std::string_view sql, const Args&... args) {
    return conn_->Query(sql, args...);
  }
  template <typename... Args>
  Row QueryRow(std::string_view sql, const Args&... args) {
    return conn_->QueryRow(sql, args...);
  }

  // Transactions on this connection; the Tx must end before the lease.
  // Begin takes the write lock at once (BEGIN IMMEDIATE), so a writer waits
  // for other writers at its start rather than failing at its first write.
  Result<Tx> Begin();
  Result<Tx> BeginRead();

  // Returns the connection now. `discard` closes it instead of keeping it.
  void Release(bool discard = false);

 private:
  friend class Pool;
  struct Shared;
  Lease(std::shared_ptr<Shared> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}

  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Conn> conn_;
};

// A transaction: committed by Commit(), rolled back by Rollback() or when it
// is destroyed without either.
class Tx {
 public:
  Tx(Tx&& other) noexcept
      : lease_(std::move(other.lease_)),
        conn_(std::exchange(other.conn_, nullptr)),
        done_(std::exchange(other.done_, true)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  template <typename... Args>
  Result<ExecResult> Exec(std::string_view sql, const Args&... args) {
    if (done_) return std::unexpected(ErrTxDone());
    return conn_->Exec(sql, args...);
  }
  template <typename... Args>
  Result<Rows> Query(std::string_view sql, const Args&... args) {
    if (done_) return std::unexpected(ErrTxDone());
    return conn_->Query(sql, args...);
  }
  template <typename... Args>
  Row QueryRow(std::string_view sql, const Args&... args) {
    return Row(Query(sql, args...));
  }

  Status Commit();
  Status Rollback();

  // "sql: transaction has already been committed or rolled back".
  static Error ErrTxDone();

 private:
  friend class Lease;
  friend class Pool;
  Tx(std::optional<Lease> lease, Conn* conn) : lease_(std::move(lease)), conn_(conn) {}
  Status End(std::string_view sql);

  std::optional<Lease> lease_;  // set when the transaction owns its connection
  Conn* conn_ = nullptr;
  bool done_ = false;
};

class Pool {
 public:
  // Connections to the file at `path` open on first use; a path that cannot
  // be handed to SQLite (it holds NUL) fails here.
  static Result<Pool> Open(std::string path, PoolOptions options);

  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&&) noexcept = default;
  virtual ~Pool();

  // Each runs on a connection borrowed for the statement; a query keeps it
  // until its rows end or are closed. The context bounds the wait for a
  // free connection.
  template <typename... Args>
  Result<ExecResult> Exec(std::string_view sql, const Args&... args) {
    return ExecContext(core::Context::Background(), sql, args...);
  }
  template <typename... Args>
  Result<ExecResult> ExecContext(const core::Context& ctx, std::string_view sql,
                                 const Args&... args) {
    auto lease = Acquire(ctx);
    if (!lease) return std::unexpected(lease.error());
    return lease->Exec(sql, args...);
  }
  template <typename... Args>
  Result<Rows> Query(std::string_view sql, const Args&... args) {
    return QueryContext(core::Context::Background(), sql, args...);
  }
  template <typename... Args>
  Result<Rows> QueryContext(const core::Context& ctx, std::string_view sql, const Args&... args) {
    auto lease = Acquire(ctx);
    if (!lease) return std::unexpected(lease.error());
    auto rows = lease->Query(sql, args...);
    if (rows) rows->owner_ = std::make_shared<Lease>(std::move(*lease));
    return rows;
  }
  template <typename... Args>
  Row QueryRow(std::string_view sql, const Args&... args) {
    return Row(Query(sql, args...));
  }
  template <typename... Args>
  Row QueryRowContext(const core::Context& ctx, std::string_view sql, const Args&... args) {
    return Row(QueryContext(ctx, sql, args...));
  }

  // A writing transaction (BEGIN IMMEDIATE) or a reading one (BEGIN) on a
  // connection of its own.
  Result<Tx> Begin(const core::Context& ctx = core::Context::Background());
  Result<Tx> BeginRead(const core::Context& ctx = core::Context::Background());

  // Lends one connection for exclusive use; waits while all `max_open` are
  // lent, until one comes back or `ctx` ends.
  Result<Lease> Acquire(const core::Context& ctx = core::Context::Background());

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  PoolStats Stats() const;
  const std::string& Path() const;

  // Closes the idle connections now and lent ones when they come back;
  // later use fails with "sql: database is closed". Returns the first error.
  Status Close();

 private:
  explicit Pool(std::shared_ptr<Lease::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Lease::Shared> shared_;
};

}  // namespace yolvanex::db
