#include "db/pool.h"

#include <algorithm>

#include "core/gotext.h"
#include "core/paths.h"

namespace yolvanex::db {

namespace {

// How long a borrower waits for a lent connection to come back before it
// opens one that the idle limit will not keep.
constexpr std::chrono::milliseconds kReuseGrace{2};

Error ErrDatabaseClosed() {
  return core::NewError(core::ErrorKind::kClosed, "sql: database is closed");
}

}  // namespace

struct Lease::Shared {
  std::string path;
  PoolOptions options;

  mutable std::mutex mu;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;  // idle + lent + being opened
  int waiters = 0;
  bool closed = false;
  int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
  int64_t max_idle_closed = 0;

  Result<std::unique_ptr<Conn>> Connect() const {
    auto conn = Conn::Open(path, options.open);
    if (!conn) return conn;
    for (const std::string& pragma : options.setup) {
      if (auto r = (*conn)->Exec(pragma); !r) return std::unexpected(r.error());
    }
    return conn;
  }

  // Under mu: whether a returned connection may stay idle.
  bool KeepIdle() const {
    return !closed && (waiters > 0 || static_cast<int>(idle.size()) < options.max_idle);
  }
};

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::Release(bool discard) {
  if (conn_ == nullptr) return;
  std::unique_ptr<Conn> conn = std::move(conn_);
  std::shared_ptr<Shared> pool = std::move(pool_);
  // A connection goes back clean: whatever transaction its user left open
  // ends here, not in the middle of the next user's statements.
  if (!discard && conn->InTransaction() && !conn->Exec("ROLLBACK")) discard = true;
  if (pool == nullptr) return;
  {
    std::lock_guard lock(pool->mu);
    if (!discard && pool->KeepIdle()) {
      pool->idle.push_back(std::move(conn));
    } else {
      --pool->open;
      if (!discard && !pool->closed) ++pool->max_idle_closed;
    }
  }
  // A waiter may take the idle connection or open one in the freed place.
  pool->returned.notify_one();
  // `conn`, when not kept, closes here, outside the lock.
}

Result<Tx> Lease::Begin() {
  if (auto r = conn_->Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Tx(std::nullopt, conn_.get());
}

Result<Tx> Lease::BeginRead() {
  if (auto r = conn_->Exec("BEGIN"); !r) return std::unexpected(r.error());
  return Tx(std::nullopt, conn_.get());
}

Tx::~Tx() {
  if (!done_ && conn_ != nullptr) (void)End("ROLLBACK");
}

Error Tx::ErrTxDone() {
  return core::NewError(core::ErrorKind::kClosed,
                        "sql: transaction has already been committed or rolled back");
}

Status Tx::End(std::string_view sql) {
  if (done_) return std::unexpected(ErrTxDone());
  done_ = true;
  auto r = conn_->Exec(sql);
  // A failed COMMIT can leave the transaction open; the lease rolls it back
  // when the connection goes home.
  if (lease_) lease_->Release();
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

Status Tx::Commit() { return End("COMMIT"); }
Status Tx::Rollback() { return End("ROLLBACK"); }

Result<Pool> Pool::Open(std::string path, PoolOptions options) {
  if (core::path::HasNul(path)) {
    return core::Fail("invalid database path {}: contains NUL", core::Quote(path));
  }
  auto shared = std::make_shared<Lease::Shared>();
  shared->path = std::move(path);
  shared->options = std::move(options);
  return Pool(std::move(shared));
}

Pool::~Pool() {
  if (shared_ != nullptr) (void)Close();
}

Result<Lease> Pool::Acquire(const core::Context& ctx) {
  Lease::Shared& s = *shared_;
  std::optional<uint64_t> hook;
  std::unique_lock lock(s.mu);
  std::optional<std::chrono::steady_clock::time_point> wait_start;
  Result<Lease> out = std::unexpected(Error());
  bool open_new = false;
  std::optional<std::chrono::steady_clock::time_point> grace_end;
  bool grace_over = false;
  for (;;) {
    if (s.closed) {
      out = std::unexpected(ErrDatabaseClosed());
      break;
    }
    if (auto st = ctx.Err(); !st) {
      out = std::unexpected(st.error());
      break;
    }
    if (!s.idle.empty()) {
      out = Lease(shared_, std::move(s.idle.back()));
      s.idle.pop_back();
      break;
    }
    if (s.options.max_open <= 0 || s.open < s.options.max_open) {
      // A connection beyond the idle limit is closed again on its return,
      // and a new one reads the whole schema before its first statement:
      // under a steady load that churn costs more than the statements. So
      // while others are lent out, one of them is awaited briefly first.
      if (s.open > 0 && s.open >= s.options.max_idle && !grace_over) {
        if (!grace_end) grace_end = std::chrono::steady_clock::now() + kReuseGrace;
        ++s.waiters;
        grace_over = s.returned.wait_until(lock, *grace_end) == std::cv_status::timeout;
        --s.waiters;
        continue;
      }
      ++s.open;
      open_new = true;
      break;
    }
    if (!hook) {
      // The context's end must wake this waiter; the hook takes the lock so
      // that its notice cannot fall between our check and our wait.
      lock.unlock();
      std::weak_ptr<Lease::Shared> weak = shared_;
      hook = ctx.AfterDone([weak] {
        if (auto p = weak.lock()) {
          { std::lock_guard guard(p->mu); }
          p->returned.notify_all();
        }
      });
      lock.lock();
      continue;
    }
    if (!wait_start) {
      wait_start = std::chrono::steady_clock::now();
      ++s.wait_count;
    }
    ++s.waiters;
    s.returned.wait(lock);
    --s.waiters;
  }
  if (wait_start) s.wait_duration += std::chrono::steady_clock::now() - *wait_start;
  // Another waiter may use what this one leaves: an idle connection kept
  // because we were waiting, or the place of one that closed.
  if (!out && s.waiters > 0) s.returned.notify_one();
  lock.unlock();
  if (hook) ctx.RemoveAfterDone(*hook);

  if (!open_new) return out;
  auto conn = s.Connect();
  if (!conn) {
    {
      std::lock_guard guard(s.mu);
      --s.open;
    }
    s.returned.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(shared_, std::move(*conn));
}

Result<Tx> Pool::Begin(const core::Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  if (auto r = lease->Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  Conn* conn = &**lease;
  return Tx(std::move(*lease), conn);
}

Result<Tx> Pool::BeginRead(const core::Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  if (auto r = lease->Exec("BEGIN"); !r) return std::unexpected(r.error());
  Conn* conn = &**lease;
  return Tx(std::move(*lease), conn);
}

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lock(shared_->mu);
  shared_->options.max_open = std::max(n, 0);
  if (n > 0 && shared_->options.max_idle > n) shared_->options.max_idle = n;
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> surplus;
  {
    std::lock_guard lock(shared_->mu);
    PoolOptions& o = shared_->options;
    o.max_idle = std::max(n, 0);
    if (o.max_open > 0 && o.max_idle > o.max_open) o.max_idle = o.max_open;
    while (static_cast<int>(shared_->idle.size()) > o.max_idle) {
      surplus.push_back(std::move(shared_->idle.back()));
      shared_->idle.pop_back();
      --shared_->open;
      ++shared_->max_idle_closed;
    }
  }
  if (!surplus.empty()) shared_->returned.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(shared_->mu);
  PoolStats st;
  st.max_open = shared_->options.max_open;
  st.open = shared_->open;
  st.idle = static_cast<int>(shared_->idle.size());
  st.in_use = st.open - st.idle;
  st.wait_count = shared_->wait_count;
  st.wait_duration = shared_->wait_duration;
  st.max_idle_closed = shared_->max_idle_closed;
  return st;
}

const std::string& Pool::Path() const { return shared_->path; }

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return core::Ok();
    shared_->closed = true;
    idle.swap(shared_->idle);
    shared_->open -= static_cast<int>(idle.size());
  }
  shared_->returned.notify_all();
  Status first = core::Ok();
  for (auto& conn : idle) {
    if (auto st = conn->Close(); !st && first) first = st;
  }
  return first;
}

}  // namespace yolvanex::db
