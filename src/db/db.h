#pragma once

// One store: a connection pool to one SQLite file of the store directory,
// with the store's name and directory.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/pool.h"

namespace yolvanex::db {

class DB : public Pool {
 public:
  DB(Pool pool, std::string name, std::string dir)
      : Pool(std::move(pool)), name_(std::move(name)), dir_(std::move(dir)) {}

  // "system", "web", "database", "mail" or "dns".
  const std::string& Name() const { return name_; }
  // The store directory exactly as the caller gave it.
  const std::string& Dir() const { return dir_; }
  // The pool itself, for code that needs nothing of the store but SQL.
  Pool& RawDB() { return *this; }

 private:
  std::string name_;
  std::string dir_;
};

// Opens <dir>/<name>.db as a store: every connection runs with foreign keys
// on and a 5000 ms busy timeout, the file is in WAL mode (created when
// missing), and the pool holds at most 25 open and 5 idle connections.
Result<std::unique_ptr<DB>> openDB(std::string_view dir, std::string_view name);

// Opens one store file with a single connection, for the command line and
// the installation worker, which run beside the daemon: foreign keys on,
// WAL, 5000 ms busy timeout. The file's directory is created when missing.
Result<std::unique_ptr<DB>> openSQLiteWAL(std::string_view path);

}  // namespace yolvanex::db
