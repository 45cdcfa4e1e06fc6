#pragma once

// The databases the panel manages on the host's engines (MariaDB, MySQL,
// PostgreSQL) and as SQLite files, with their users, backups and tools.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "db/models.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::sqlclient {
class Conn;
}  // namespace yolvanex::sqlclient
namespace yolvanex::http {
class Values;
}  // namespace yolvanex::http

namespace yolvanex::handlers {

struct DashboardStores;

// Server-wide database rights: the role "admin", or the default
// administrator's name whatever its role row says. Holders see and use every
// instance.
bool databaseAdmin(const http::Request& r);

// An instance as the API shows it, keys in the record's order.
core::Json DatabaseInstanceJSON(const db::DatabaseInstance& instance);

// The columns of db_instances that make a DatabaseInstance, in the order
// scanInstance reads them from a row (QueryRow's or a Query's).
inline constexpr std::string_view kInstanceColumns =
    "id, name, engine, user_id, status, created_at, managed";
template <class Row>
core::Status scanInstance(Row& row, db::DatabaseInstance& i) {
  return row.Scan(i.id, i.name, i.engine, i.user_id, i.status, i.created_at, i.managed);
}

// An application account as the API shows it, keys in the record's order;
// never its password hash.
core::Json DatabaseUserJSON(const db::DatabaseUser& user);

// The rule of every password given to a database server: 16 to 72 bytes (not
// characters), no single quote, no backslash, no byte below 32 and no 127.
// Passwords that pass can stand in a quoted literal of any engine unchanged.
bool validDatabasePassword(std::string_view password);

// The filter and sort of a table browse from the query values `column`,
// `operator`, `value`, `sort` and `direction`: the clause to append after the
// qualified table and its parameters (the value is bound, never spliced).
// Names must be the table's own, exactly; errors are the texts answered.
core::Result<std::pair<std::string, std::vector<db::Value>>> tableBrowseClause(
    const core::Context& ctx, sqlclient::Conn& conn, std::string_view engine,
    std::string_view table, const http::Values& query);

struct DatabaseHandler {
  db::DB* DatabaseDB = nullptr;
  DashboardStores* Dash = nullptr;

  // Guards the database-server administrator routes: role "admin", or the
  // default administrator's name, passes; anyone else gets 403 "server
  // administrator required".
  http::Handler ServerAdminRequired(http::Handler next) const;

  // GET /api/databases
  void ListInstances(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/engines
  void ListEngines(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases
  void CreateInstance(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/accounts
  void Accounts(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}
  void GetInstance(http::ResponseWriter& w, http::Request& r);
  // PUT /api/databases/{id}
  void UpdateInstance(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/databases/{id}
  void DeleteInstance(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/access
  void ListAccess(http::ResponseWriter& w, http::Request& r);
  // PUT /api/databases/{id}/access
  void UpdateAccess(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/users
  void ListUsers(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases/{id}/users
  void CreateUser(http::ResponseWriter& w, http::Request& r);
  // PUT /api/databases/{id}/users/{uid}/password
  void ResetPassword(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/databases/{id}/users/{uid}
  void DeleteUser(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/maintenance
  void MaintenanceInfo(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases/{id}/maintenance
  void Maintenance(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/inspect
  void Inspector(http::ResponseWriter& w, http::Request& r);
  // GET, POST /api/databases/{id}/sql-files; GET, PUT, DELETE .../sql-files/{file}
  void SQLFiles(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases/{id}/search
  void Search(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/server
  void ServerInspector(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/tables
  void Tables(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/tables/{table}
  void Table(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases/{id}/query
  void Query(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/operations
  void Operations(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/export
  void Export(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases/{id}/import
  void Import(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/backups
  void ListBackups(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases/{id}/backups
  void CreateBackup(http::ResponseWriter& w, http::Request& r);
  // GET /api/databases/{id}/backups/{backup}/download
  void DownloadBackup(http::ResponseWriter& w, http::Request& r);
  // POST /api/databases/{id}/backups/{backup}/restore
  void RestoreBackup(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/databases/{id}/backups/{backup}
  void DeleteBackup(http::ResponseWriter& w, http::Request& r);

  // The instance the request's `id` names, when the caller may use it: the
  // owner, a caller it is shared with, or a server administrator. Every
  // refusal, a store failure included, reads "database not found", so a
  // caller cannot tell a missing instance from one it may not use.
  core::Result<db::DatabaseInstance> instance(const http::Request& r) const;

  // Holds the instance's mutex (made on first use and kept) until the
  // returned guard goes; operations that change an instance hold it so that
  // two of them never interleave on the engine.
  [[nodiscard]] std::unique_lock<std::mutex> lock(int64_t instance_id);

  // Writes the operation row ("completed" or "failed") and, with a dashboard
  // handler, the audit row. Neither is bound to the request's deadline, and
  // a failure of either is not reported.
  void record(const http::Request& r, const db::DatabaseInstance& instance, std::string_view action,
              std::string_view status, std::string_view detail) const;

  // Removes the temporary PostgreSQL query roles that a previous process
  // left behind (see dropLeftoverRoles), each instance under its lock; run
  // once at start-up, beside the requests.
  void RecoverQueryRoles(const core::Context& ctx);

  // Whether exactly one panel account has this id; false without a System
  // store.
  bool panelUserExists(int64_t user_id) const;

  // The directory beside the Database store that holds SQLite instances,
  // backups and query credentials; made 0700 on first use.
  core::Result<std::string> storage() const;

 private:
  // Makes the registered instance's database: its SQLite file, or the
  // database on the server behind `server`.
  bool provision(const core::Context& ctx, const db::DatabaseInstance& inst,
                 const std::string& storage_dir, sqlclient::Conn* server) const;
  // Removes what the panel made for a managed instance on its engine, its
  // accounts first, stopping at the first failure.
  core::Status dropOnEngine(const core::Context& ctx, const db::DatabaseInstance& inst,
                            const std::string& storage_dir) const;

  std::mutex locks_mu_;
  std::map<int64_t, std::mutex> locks_;  // nodes never move: a mutex lives as long as the map
};

}  // namespace yolvanex::handlers
