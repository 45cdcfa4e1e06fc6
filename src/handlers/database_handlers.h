#pragma once

// The databases the panel manages on the host's engines (MariaDB, MySQL,
// PostgreSQL) and as SQLite files, with their users, backups and tools.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "db/db.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::handlers {

struct DashboardHandler;

struct DatabaseHandler {
  db::DB* DatabaseDB = nullptr;
  DashboardHandler* Dash = nullptr;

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

  // The lock of one instance, made on first use; operations that change an
  // instance hold it so that two of them never interleave on the engine.
  std::shared_ptr<std::mutex> instanceLock(int64_t instance_id);

 private:
  std::mutex locks_mu_;
  std::map<int64_t, std::shared_ptr<std::mutex>> instance_locks_;
};

}  // namespace yolvanex::handlers
