#include "db/db.h"

#include "core/files.h"
#include "core/paths.h"

namespace yolvanex::db {

namespace {

constexpr int kMaxOpenConns = 25;
constexpr int kMaxIdleConns = 5;

}  // namespace

Result<std::unique_ptr<DB>> openDB(std::string_view dir, std::string_view name) {
  std::string path = core::path::Join(dir, std::string(name) + ".db");
  PoolOptions options;
  // Both settings belong to a connection, not to the file, so they go into the setup; WAL mode is
  // recorded in the file and is set once below.
  options.setup = {"PRAGMA foreign_keys=1", "PRAGMA busy_timeout=5000"};
  auto pool = Pool::Open(path, std::move(options));
  if (!pool) return core::Fail("sql open: {}", pool.error());
  auto db = std::make_unique<DB>(std::move(*pool), std::string(name), std::string(dir));
  // The first statement opens the first connection, which creates the file.
  if (auto r = db->Exec("PRAGMA journal_mode=WAL"); !r) {
    (void)db->Close();
    return core::Fail("set journal_mode=WAL: {}", r.error());
  }
  if (auto r = db->Exec("PRAGMA busy_timeout=5000"); !r) {
    (void)db->Close();
    return core::Fail("set busy_timeout=5000: {}", r.error());
  }
  db->SetMaxOpenConns(kMaxOpenConns);
  db->SetMaxIdleConns(kMaxIdleConns);
  return db;
}

Result<std::unique_ptr<DB>> openSQLiteWAL(std::string_view path) {
  // SQLite creates a missing database file but not its directory.
  if (auto st = core::MkdirAll(core::path::Dir(path), 0755); !st) {
    return core::Fail("mkdir db dir: {}", st.error());
  }
  PoolOptions options;
  options.setup = {"PRAGMA foreign_keys=1"};
  // The busy timeout set through Exec below binds only the connection that runs it; a larger pool
  // would need it in the setup, as in openDB.
  options.max_open = 1;
  options.max_idle = 1;
  auto pool = Pool::Open(std::string(path), std::move(options));
  if (!pool) return std::unexpected(pool.error());
  std::string base = core::path::Base(path);
  // "/srv/web.db" gives the name "web"; a file without the suffix keeps its whole name.
  std::string name = base.ends_with(".db") ? base.substr(0, base.size() - 3) : base;
  auto db = std::make_unique<DB>(std::move(*pool), std::move(name), core::path::Dir(path));
  struct Step {
    std::string_view sql;
    std::string_view failure;
  };
  for (const Step& step : {Step{"PRAGMA journal_mode=WAL", "pragma journal_mode=WAL"},
                           Step{"PRAGMA busy_timeout=5000", "pragma busy_timeout=5000"},
                           Step{"PRAGMA foreign_keys=ON", "pragma foreign_keys=ON"}}) {
    if (auto r = db->Exec(step.sql); !r) {
      (void)db->Close();
      return core::Fail("{}: {}", step.failure, r.error());
    }
  }
  return db;
}

}  // namespace yolvanex::db
