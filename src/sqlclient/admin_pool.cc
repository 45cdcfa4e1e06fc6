#include "sqlclient/admin_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sqlclient/connect.h"

namespace yolvanex::sqlclient {
namespace {

using Clock = std::chrono::steady_clock;

struct Kept {
  std::string key;
  std::string database;
  std::unique_ptr<Conn> conn;
  Clock::time_point until;
};

// The kept connections, oldest first, and the task that closes those left
// unused for kKeptIdle. Connections are closed outside the lock, as closing
// one talks to its server.
class Keeper {
 public:
  std::unique_ptr<Conn> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->key == key) {
        std::unique_ptr<Conn> conn = std::move(it->conn);
        kept_.erase(it);
        return conn;
      }
    }
    return nullptr;
  }

  void Give(std::string key, std::string database, std::unique_ptr<Conn> conn) {
    std::vector<std::unique_ptr<Conn>> closed;
    {
      std::lock_guard lock(mu_);
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->key == key) {
          closed.push_back(std::move(it->conn));
          it = kept_.erase(it);
        } else {
          ++it;
        }
      }
      if (kept_.size() >= kKeptAtMost) {
        closed.push_back(std::move(kept_.front().conn));
        kept_.erase(kept_.begin());
      }
      kept_.push_back(
          {std::move(key), std::move(database), std::move(conn), Clock::now() + kKeptIdle});
      if (!reaping_) {
        reaping_ = true;
        std::thread([this] { Reap(); }).detach();
      }
    }
    changed_.notify_all();
  }

  // Every kept connection to `database`, or all of them when it is null.
  void CloseFor(const std::string* database) {
    std::vector<std::unique_ptr<Conn>> closed;
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (database == nullptr || it->database == *database) {
        closed.push_back(std::move(it->conn));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void Reap() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (kept_.empty()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, kept_.front().until);
      }
      std::vector<std::unique_ptr<Conn>> expired;
      const auto now = Clock::now();
      while (!kept_.empty() && kept_.front().until <= now) {
        expired.push_back(std::move(kept_.front().conn));
        kept_.erase(kept_.begin());
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Kept> kept_;
  bool reaping_ = false;
};

// Lives as long as the process, and its task with it.
Keeper& TheKeeper() {
  static Keeper* keeper = new Keeper;
  return *keeper;
}

// The engine, database and the settings of the environment that the
// connection is opened with: a changed setting never meets an older
// connection.
Result<std::string> KeyOf(std::string_view engine, std::string_view database) {
  auto conninfo = PostgresConninfo(database);
  if (!conninfo) return conninfo;
  return std::string(engine) + "\n" + std::string(database) + "\n" + *conninfo;
}

std::string DatabaseOf(std::string_view engine, std::string_view database) {
  return std::string(engine) + "\n" + std::string(database);
}

}  // namespace

PooledConn::~PooledConn() {
  if (conn_ == nullptr || key_.empty() || !conn_->Reusable()) return;
  TheKeeper().Give(std::move(key_), std::move(database_), std::move(conn_));
}

Result<PooledConn> ConnectPooled(const core::Context& ctx, std::string_view engine,
                                 std::string_view database) {
  std::string key;
  if (engine == "postgresql") {
    // A configuration that cannot be read fails in connect below, as it
    // always does.
    if (auto made = KeyOf(engine, database)) key = std::move(*made);
  }
  if (!key.empty()) {
    if (std::unique_ptr<Conn> kept = TheKeeper().Take(key)) {
      if (kept->Reusable()) {
        return PooledConn(std::move(key), DatabaseOf(engine, database), std::move(kept), true);
      }
    }
  }
  auto conn = connect(ctx, engine, database, "");
  if (!conn) return core::Fail(conn.error());
  return PooledConn(std::move(key), DatabaseOf(engine, database), std::move(*conn), false);
}

void CloseKeptConnections(std::string_view engine, std::string_view database) {
  const std::string which = DatabaseOf(engine, database);
  TheKeeper().CloseFor(&which);
}

void CloseAllKeptConnections() { TheKeeper().CloseFor(nullptr); }

}  // namespace yolvanex::sqlclient
