// The database instances themselves: listing, creating (register first,
// provision second), reading, suspending and deleting them on their engines.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity.h"
#include "core/clock.h"
#include "core/confined_dir.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/scoped.h"
#include "http/request.h"
#include "sqlclient/admin_pool.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"

namespace yolvanex::handlers {
namespace {

// 16 << 10 is 16384 bytes, the bound given to ReadBody for the create, update and delete bodies
// alike.
constexpr size_t kInstanceBodyLimit = 16 << 10;
// One budget covers the connection, the version check and provisioning together. The registry
// statements take no context and are not bound by it.
constexpr auto kInstanceCreateDeadline = std::chrono::seconds(30);
// All the account drops and the database drop share this time; it does not start again for each
// statement.
constexpr auto kInstanceDeleteDeadline = std::chrono::seconds(60);

constexpr std::string_view kNameRuleText =
    "Use a lowercase letter followed by letters, digits or underscores (maximum 48 characters)";
// provision returns only true or false, so this one text has to serve for every way it can fail.
constexpr std::string_view kProvisionFailedText =
    "Provisioning failed; database may already exist on the server";
constexpr std::string_view kDropFailedText =
    "Cannot drop database; close active connections and retry";

// The names belong to the system databases of the MySQL and PostgreSQL families, but they are
// refused for every engine, SQLite included. Only a whole match counts: "mysql" is refused and
// "mysql_app" is not.
bool ReservedDatabaseName(std::string_view name) {
  for (std::string_view reserved : {"sys", "mysql", "postgres", "template0", "template1",
                                    "information_schema", "performance_schema"}) {
    if (name == reserved) return true;
  }
  return false;
}

// An instance body as the API shows instances. Only name, engine, user_id
// and status are used; the other fields are read so that a wrong type is
// still a decode error.
bool DecodeInstanceBody(const http::Request& r, db::DatabaseInstance& i) {
  // A failed read skips the decoding. Fields are written straight into `i`, so callers must drop
  // it when the result is false.
  auto body = http::ReadBody(r, kInstanceBodyLimit);
  return body && core::JsonFields()
                     .Bind("id", &i.id)
                     .Bind("name", &i.name)
                     .Bind("engine", &i.engine)
                     .Bind("user_id", &i.user_id)
                     .Bind("status", &i.status)
                     .Bind("created_at", CheckJSONTime)
                     .Bind("managed", &i.managed)
                     .Decode(*body)
                     .has_value();
}

bool DecodeConfirm(const http::Request& r, std::string& confirm) {
  auto body = http::ReadBody(r, kInstanceBodyLimit);
  return body && core::JsonFields().Bind("confirm", &confirm).Decode(*body).has_value();
}

// The version text of a server-level connection, empty when unreadable.
std::string ServerVersion(const core::Context& ctx, sqlclient::Conn& conn) {
  auto rows = conn.Query(ctx, "SELECT version()");
  // The order matters: each test makes the next one valid, from the query result to the first row,
  // its first cell and the type of that cell. A NULL version ends up as the empty string too.
  if (!rows || rows->rows.empty() || rows->rows[0].empty() ||
      !std::holds_alternative<std::string>(rows->rows[0][0])) {
    return "";
  }
  return std::get<std::string>(rows->rows[0][0]);
}

}  // namespace

void DatabaseHandler::ListInstances(http::ResponseWriter& w, http::Request& r) {
  int64_t limit = IntQueryParam(r, "limit", 100);
  // A limit out of range goes back to the default and is not cut to the nearest bound: 501 gives
  // 100, not 500.
  if (limit < 1 || limit > 500) limit = 100;
  int64_t offset = IntQueryParam(r, "offset", 0);
  if (DatabaseDB == nullptr) return WriteError(w, 500, "cannot list databases");

  const bool admin = databaseAdmin(r);
  const int64_t caller = auth::UserIDFromContext(r).value_or(0);
  // A caller sees its own instances and those shared with it; a server
  // administrator sees them all. The count and the page use one condition.
  const std::string where =
      admin ? ""
            : " WHERE user_id = ? OR id IN (SELECT instance_id FROM db_access WHERE user_id = ?)";
  // The total ignores limit and offset, so a client can work out the pages: with 250 visible
  // instances, limit 100 and offset 200 give 50 items and a total of 250.
  int64_t total = 0;
  // The condition has two placeholders, so the caller's id is bound twice; the administrator's
  // query has none.
  auto counted =
      admin ? DatabaseDB->QueryRow("SELECT count(*) FROM db_instances").Scan(total)
            : DatabaseDB->QueryRow("SELECT count(*) FROM db_instances" + where, caller, caller)
                  .Scan(total);
  if (!counted) return WriteError(w, 500, "cannot list databases");

  // Only fixed text is joined here, and the values are bound. Without the ORDER BY, rows could
  // move between pages from one request to the next.
  const std::string page =
      "SELECT " + std::string(kInstanceColumns) + " FROM db_instances" + where +
      " ORDER BY name ASC LIMIT ? OFFSET ?";
  auto rows = admin ? DatabaseDB->Query(page, limit, offset)
                    : DatabaseDB->Query(page, caller, caller, limit, offset);
  if (!rows) return WriteError(w, 500, "cannot list databases");
  core::Json items = core::Json::array();
  while (rows->Next()) {
    db::DatabaseInstance i;
    if (!scanInstance(*rows, i)) {
      return WriteError(w, 500, "cannot read database");
    }
    items.push_back(DatabaseInstanceJSON(i));
  }
  // Next returns false at the end of the rows and also on an error. Without this check, a read
  // that broke off would be answered as a complete but shorter list.
  if (!rows->Err()) return WriteError(w, 500, "cannot list databases");
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}, {"total", total}}, "");
}

// Whatever the reason for which instance() yields nothing, the answer is the same 404.
void DatabaseHandler::GetInstance(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  WriteJSON(w, 200, true, DatabaseInstanceJSON(*inst), "");
}

void DatabaseHandler::UpdateInstance(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  db::DatabaseInstance body;
  // A reference, not a copy: it is bound while the body is still empty and shows the decoded value
  // once DecodeInstanceBody has run, which is why the decoding comes first in the condition below.
  const std::string& status = body.status;
  if (!DecodeInstanceBody(r, body) || (status != "active" && status != "suspended")) {
    return WriteError(w, 400, "status must be active or suspended");
  }
  // A client may send the whole instance back with only its status changed, so an equal name or
  // engine passes and an empty one counts as not given.
  if ((!body.name.empty() && body.name != inst->name) ||
      (!body.engine.empty() && body.engine != inst->engine)) {
    return WriteError(w, 400,
                      "Names and engines cannot be changed; export and migrate to a new database");
  }
  // The lock is held until the function returns. DeleteInstance takes the same one, so a status
  // change and a deletion of one instance do not run at the same time.
  auto held = lock(inst->id);
  if (!DatabaseDB->Exec("UPDATE db_instances SET status = ? WHERE id = ?", status, inst->id)) {
    return WriteError(w, 500, "cannot update database");
  }
  inst->status = status;
  record(r, *inst, "status", "completed", status);
  WriteJSON(w, 200, true, DatabaseInstanceJSON(*inst), "");
}

// The steps run in a fixed order: check the input, reach the engine, register the row as
// 'provisioning' with managed 0, provision, then mark it managed. DeleteInstance drops nothing on
// the engine for a row with managed 0, so a row that never got through provisioning cannot take a
// database of the same name with it.
void DatabaseHandler::CreateInstance(http::ResponseWriter& w, http::Request& r) {
  db::DatabaseInstance body;
  if (!DecodeInstanceBody(r, body)) return WriteError(w, 400, "invalid request");
  db::DatabaseInstance inst;
  inst.name = std::string(core::TrimSpace(body.name));
  if (!sqlclient::ValidInstanceName(inst.name)) return WriteError(w, 400, kNameRuleText);
  // Compared exactly: "MariaDB" is no engine id and is refused by connect.
  inst.engine = body.engine.empty() ? "mariadb" : body.engine;
  if (ReservedDatabaseName(inst.name)) return WriteError(w, 400, "reserved database name");

  const core::Context ctx = r.context().WithTimeout(kInstanceCreateDeadline);
  const int64_t caller = auth::UserIDFromContext(r).value_or(0);
  inst.user_id = caller;
  // An owner of 0 means none was given, and the caller's own id needs no extra right. For anyone
  // else the caller must be an administrator and the user must exist; both failures give the same
  // answer.
  if (body.user_id != 0 && body.user_id != caller) {
    if (!databaseAdmin(r) || !panelUserExists(body.user_id)) {
      return WriteError(w, 403, "only server administrators can assign an existing panel owner");
    }
    inst.user_id = body.user_id;
  }
  // The row is inserted as 'provisioning' all the same. The value here is for the answer, which is
  // sent only after the row has been set to 'active'.
  inst.status = "active";
  inst.created_at = core::SystemClock().Now();

  std::string storage_dir;
  // The server-level connection lives until the answer is written.
  std::unique_ptr<sqlclient::Conn> server;
  // The engine is checked before anything is registered, so a server that cannot be reached leaves
  // no row behind.
  if (inst.engine == "sqlite") {
    auto dir = storage();
    if (!dir) return WriteError(w, 500, "cannot create database directory");
    storage_dir = *dir;
  } else {
    // The empty database name asks for a connection to the server itself, since the new database
    // does not exist yet.
    auto conn = sqlclient::connect(ctx, inst.engine, "", "");
    if (!conn) return WriteError(w, 503, conn.error().message());
    server = std::move(*conn);
    // MySQL and MariaDB speak the same protocol, so connecting to the wrong one succeeds. The
    // version text is what tells them apart.
    if (sqlclient::IsMySQLKind(inst.engine)) {
      std::string version = ServerVersion(ctx, *server);
      if (version.empty() || !sqlclient::ServerKindMatches(inst.engine, version)) {
        return WriteError(w, 409, "Configured server engine does not match");
      }
    }
  }

  if (DatabaseDB == nullptr ||
      !DatabaseDB
           ->QueryRow(
               "INSERT INTO db_instances (name, engine, user_id, status, created_at, managed) "
               "VALUES (?, ?, ?, 'provisioning', ?, 0) RETURNING id",
               inst.name, inst.engine, inst.user_id, core::GoTimeStringUTC(inst.created_at))
           .Scan(inst.id)) {
    return WriteError(w, 409, "Database name already exists or engine is unsupported");
  }

  if (!provision(ctx, inst, storage_dir, server.get())) {
    // Removing the row frees the name for another try. The result is ignored because the request
    // has failed either way.
    [[maybe_unused]] auto gone = DatabaseDB->Exec("DELETE FROM db_instances WHERE id = ?", inst.id);
    return WriteError(w, 409, kProvisionFailedText);
  }

  if (!DatabaseDB->Exec("UPDATE db_instances SET managed = 1, status = 'active' WHERE id = ?",
                        inst.id)) {
    return WriteError(w, 500, "Database created but registry finalization failed");
  }
  inst.managed = true;
  record(r, inst, "create", "completed", "Database provisioned");
  WriteJSON(w, 200, true, DatabaseInstanceJSON(inst), "");
}

// True means that the database exists and is ready for use. On false the caller deletes the
// registry row.
bool DatabaseHandler::provision(const core::Context& ctx, const db::DatabaseInstance& inst,
                                const std::string& storage_dir, sqlclient::Conn* server) const {
  if (inst.engine == "sqlite") {
    // Exclusive: a file already there belongs to someone else and is never
    // taken over. A file made here stays even when its first open fails.
    std::string path = sqlclient::SQLiteInstancePath(storage_dir, inst.name);
    // Mode 0600 lets only the account of this process read and write the file, and O_CLOEXEC keeps
    // the descriptor from programs it starts.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return sqlclient::connect(ctx, "sqlite", inst.name, storage_dir).has_value();
  }
  if (server == nullptr) return false;
  // An identifier cannot be bound as a parameter, so the name goes into the statement text in the
  // quoting of its engine.
  const std::string quoted = sqlclient::quoteIdentifier(inst.engine, inst.name);
  if (sqlclient::IsMySQLKind(inst.engine)) {
    return server
        ->Exec(ctx,
               "CREATE DATABASE " + quoted + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci")
        .has_value();
  }
  // A failure here must return before the DROP below: the name may belong to a database that was
  // there already, and dropping it would destroy data this call did not create.
  if (!server->Exec(ctx, "CREATE DATABASE " + quoted)) return false;
  // The server's defaults let every account on it connect to a new database
  // (and, before PostgreSQL 15, create objects in its schema public); a
  // tenant's database is opened only by the accounts granted to it.
  bool closed =
      server->Exec(ctx, "REVOKE CONNECT ON DATABASE " + quoted + " FROM PUBLIC").has_value();
  // The schema public belongs to one database, so its rights can be changed only over a connection
  // to the new database. That connection ends with this block, because PostgreSQL refuses the DROP
  // below while a session is still open.
  if (closed) {
    auto own = sqlclient::connect(ctx, "postgresql", inst.name, "");
    closed = own && (*own)->Exec(ctx, "REVOKE CREATE ON SCHEMA public FROM PUBLIC").has_value();
  }
  if (!closed) {
    [[maybe_unused]] auto dropped = server->Exec(ctx, "DROP DATABASE " + quoted);
  }
  return closed;
}

// Accounts go first, then the database, then its owner role. The first failure stops the work, and
// what was done stays done, so a later call continues from there; IF EXISTS lets the server drops
// pass over what is already gone.
core::Status DatabaseHandler::dropOnEngine(const core::Context& ctx,
                                           const db::DatabaseInstance& inst,
                                           const std::string& storage_dir) const {
  if (inst.engine == "sqlite") {
    std::string path = sqlclient::SQLiteInstancePath(storage_dir, inst.name);
    // The name is checked before unlink runs, so a registry row with path characters in its name
    // cannot remove a file elsewhere.
    if (!sqlclient::ValidInstanceName(inst.name) || ::unlink(path.c_str()) != 0) {
      return core::Fail("remove sqlite file");
    }
    return core::Ok();
  }
  auto server = sqlclient::connect(ctx, inst.engine, "", "");
  if (!server) return core::Fail(server.error());
  // The users are read into memory first, so the query is finished before the loop deletes rows
  // from the same table.
  std::vector<std::pair<int64_t, std::string>> users;
  {
    auto rows = DatabaseDB->Query(
        "SELECT id, username FROM db_users WHERE instance_id = ? ORDER BY id", inst.id);
    if (!rows) return core::Fail(rows.error());
    while (rows->Next()) {
      std::pair<int64_t, std::string> u;
      if (auto st = rows->Scan(u.first, u.second); !st) return st;
      users.push_back(std::move(u));
    }
    if (auto st = rows->Err(); !st) return st;
  }
  for (const auto& [id, username] : users) {
    if (inst.engine == "postgresql") {
      const std::string role = sqlclient::quoteIdentifier(inst.engine, username);
      {
        // DROP OWNED works on the database it is connected to, so it needs a connection to the
        // instance. It comes before DROP ROLE because PostgreSQL keeps a role that still owns
        // objects or holds rights, and the block closes the connection before the database is
        // dropped.
        auto own = sqlclient::connect(ctx, "postgresql", inst.name, "");
        if (!own) return core::Fail(own.error());
        if (auto st = sqlclient::WithoutCount((*own)->Exec(ctx, "DROP OWNED BY " + role)); !st) {
          return st;
        }
      }
      if (auto st = sqlclient::WithoutCount((*server)->Exec(ctx, "DROP ROLE IF EXISTS " + role));
          !st) {
        return st;
      }
    } else if (auto st = sqlclient::WithoutCount((*server)->Exec(
                   ctx, "DROP USER IF EXISTS " + sqlclient::LocalAccount(username)));
               !st) {
      return st;
    }
    // The row goes only after the account on the engine. If the third of three users fails, the
    // first two are no longer listed and the next try starts with the third.
    if (auto st = DatabaseDB->Exec("DELETE FROM db_users WHERE id = ?", id); !st) {
      return core::Fail(st.error());
    }
  }
  if (sqlclient::IsMySQLKind(inst.engine)) {
    // The query account is kept in a file and not in db_users, so the loop above did not reach it.
    // Reading gives an error, no account or an account; having none is normal.
    auto account = ReadQueryCredential(queryCredentialPath(storage_dir, inst.id));
    if (!account) return core::Fail(account.error());
    if (*account) {
      // The name comes from a file and is about to become part of a statement, so it has to pass
      // the rule for instance names first.
      if (!sqlclient::ValidInstanceName((*account)->username)) {
        return core::Fail("invalid query account name");
      }
      if (auto st = sqlclient::WithoutCount((*server)->Exec(
              ctx, "DROP USER IF EXISTS " + sqlclient::LocalAccount((*account)->username)));
          !st) {
        return st;
      }
    }
  }
  // The server refuses to drop a database another session is connected
  // to, and the editor keeps its administrator connection between uses.
  if (inst.engine == "postgresql") sqlclient::CloseKeptConnections(inst.engine, inst.name);
  // IF EXISTS: a database already gone (dropped by hand, or by a statement
  // that got past the editor) must not keep its instance for ever.
  if (auto st = sqlclient::WithoutCount((*server)->Exec(
          ctx, "DROP DATABASE IF EXISTS " + sqlclient::quoteIdentifier(inst.engine, inst.name)));
      !st) {
    return st;
  }
  if (inst.engine == "postgresql") {
    // What users' SQL created lived in the database just dropped, so its
    // owner role has nothing left to own.
    [[maybe_unused]] auto gone =
        (*server)->Exec(ctx, "DROP ROLE IF EXISTS " + sqlclient::quoteIdentifier(
                                                          inst.engine, instanceOwnerRole(inst.id)));
  }
  return core::Ok();
}

void DatabaseHandler::DeleteInstance(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  std::string confirm;
  // The match is exact, without trimming or folding of case, and a body without `confirm` leaves
  // it empty, which matches no instance.
  if (!DecodeConfirm(r, confirm) || confirm != inst->name) {
    return WriteError(w, 400, "type the database name to confirm deletion");
  }
  auto held = lock(inst->id);
  // DROP DATABASE may wait on other sessions for most of the deadline; the
  // answer of a deletion that was done must not be cut by the server's own
  // write time-out.
  LiftRequestLimits(w);
  const core::Context ctx = r.context().WithTimeout(kInstanceDeleteDeadline);
  // The directory is needed for every engine, since the backups and the query credential file lie
  // there and not just SQLite databases.
  auto dir = storage();
  if (!dir) return WriteError(w, 409, kDropFailedText);
  // For an instance that is not managed, only the registry row and the files kept here are
  // removed. The row goes after the engine's database, so a failed drop leaves the instance listed
  // and the deletion can be tried again.
  if (inst->managed && !dropOnEngine(ctx, *inst, *dir)) return WriteError(w, 409, kDropFailedText);

  if (!DatabaseDB->Exec("DELETE FROM db_instances WHERE id = ?", inst->id)) {
    return WriteError(w, 500, "database dropped but registry cleanup failed");
  }
  // The backup directory is named after the id, not the database. By now the database and its row
  // are gone, so leftover files do not turn the answer into a failure.
  [[maybe_unused]] auto backups =
      core::RemoveAllNoLinks(*dir + "/backups/" + std::to_string(inst->id));
  ::unlink(queryCredentialPath(*dir, inst->id).c_str());
  if (Dash != nullptr) {
    Dash->AuditLog(r, auth::UserIDFromContext(r), "delete", "database", inst->name);
  }
  WriteJSON(w, 200, true, core::Json{{"deleted", true}}, "");
}

}  // namespace yolvanex::handlers
