// Application accounts on the database servers: the accounts an instance's
// owner makes for its applications (full or read-only, on that one database),
// their deletion and new passwords. The panel keeps a bcrypt hash of each
// password; the password itself only ever travels inside the one statement
// that gives it to the server (PostgreSQL gets its verifier instead), and is
// never logged, answered or recorded.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/scoped.h"
#include "http/request.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kDatabaseUserBodyLimit = 16 << 10;
constexpr size_t kPasswordBodyLimit = 4096;
constexpr auto kUserDeadline = std::chrono::seconds(30);

constexpr std::string_view kServerUsersText =
    "SQLite uses filesystem access; server users require a provisioned SQL server database";
constexpr std::string_view kCreateInputText =
    "username must be lowercase, at most 32 characters; password must be at least 16 characters";
constexpr std::string_view kResetInputText =
    "password must be 16 to 72 bytes without quotes, backslashes or control characters";
constexpr std::string_view kCreateFailedText =
    "User already exists on the server or cannot be created";
constexpr std::string_view kGrantFailedText = "User grant failed; inspect server permissions";

// The instance name rule, at most 32 characters.
bool ValidAccountName(std::string_view name) {
  return name.size() <= 32 && sqlclient::ValidInstanceName(name);
}

// The account as the engine's statements name it: a quoted role on
// PostgreSQL, 'name'@'localhost' on MariaDB and MySQL.
std::string ServerAccount(std::string_view engine, std::string_view name) {
  return sqlclient::IsMySQLKind(engine) ? sqlclient::LocalAccount(name)
                                        : sqlclient::quoteIdentifier(engine, name);
}

// The value of a statement's password clause. A PostgreSQL role gets the
// verifier of its password instead of the password, so that a server that
// logs its statements never writes the password down; the account signs in
// with the password all the same.
core::Result<std::string> PasswordClause(sqlclient::Conn& server, std::string_view name,
                                         std::string_view password) {
  if (sqlclient::IsMySQLKind(server.engine())) return sqlclient::QuoteLiteral(password);
  auto verifier = server.PasswordVerifier(name, password);
  if (!verifier) return std::unexpected(verifier.error());
  return sqlclient::QuoteLiteral(*verifier);
}

struct CreateBody {
  std::string username;
  std::string password;
  bool read_only = false;
};

// Grants a new account its rights on the instance's database, stopping at
// the first failure. `own` receives the instance connection when it was
// opened, so that an undo can run there.
core::Status GrantAccount(const core::Context& ctx, const db::DatabaseInstance& inst,
                          const std::string& account, bool read_only, sqlclient::Conn& server,
                          std::unique_ptr<sqlclient::Conn>& own) {
  if (sqlclient::IsMySQLKind(inst.engine)) {
    return sqlclient::WithoutCount(
        server.Exec(ctx, std::string("GRANT ") + (read_only ? "SELECT" : "ALL PRIVILEGES") +
                             " ON " + sqlclient::MySQLGrantTarget(inst.name) + " TO " + account));
  }
  if (auto st = sqlclient::WithoutCount(server.Exec(
          ctx, "GRANT CONNECT ON DATABASE " + sqlclient::quoteIdentifier(inst.engine, inst.name) +
                   " TO " + account));
      !st) {
    return st;
  }
  // Default privileges hold only for what the role they name makes: tables
  // the editor, search and restore make belong to the instance's owner role
  // in the end, so the account's defaults are set for it too (and copied to
  // each use's temporary role from there).
  const std::string owner = instanceOwnerRole(inst.id);
  if (auto st = EnsureOwnerRole(ctx, server, owner); !st) return st;
  auto opened = sqlclient::target(ctx, inst, "");
  if (!opened) return core::Fail(opened.error());
  own = std::move(*opened);
  const std::string privileges = read_only ? "SELECT" : "SELECT,INSERT,UPDATE,DELETE";
  const std::string for_owner =
      "ALTER DEFAULT PRIVILEGES FOR ROLE " + sqlclient::quoteIdentifier(inst.engine, owner);
  std::vector<std::string> statements = {
      "GRANT USAGE ON SCHEMA public TO " + account,
      "GRANT " + privileges + " ON ALL TABLES IN SCHEMA public TO " + account,
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT " + privileges + " ON TABLES TO " + account,
      for_owner + " IN SCHEMA public GRANT " + privileges + " ON TABLES TO " + account,
  };
  if (!read_only) {
    // A table made later with a serial column cannot take a row without
    // its sequence: the sequences are defaults too.
    statements.push_back("GRANT USAGE,SELECT ON ALL SEQUENCES IN SCHEMA public TO " + account);
    statements.push_back(
        "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE,SELECT ON SEQUENCES TO " + account);
    statements.push_back(for_owner + " IN SCHEMA public GRANT USAGE,SELECT ON SEQUENCES TO " +
                         account);
  }
  for (const std::string& statement : statements) {
    if (auto st = sqlclient::WithoutCount(own->Exec(ctx, statement)); !st) return st;
  }
  return core::Ok();
}

// Drops an account that was made but is not to be kept; failures are
// ignored. A PostgreSQL role holding any grant cannot be dropped, so its
// grants go first: in the instance's database when it was opened (schema,
// default and database rights alike), else on the server-level connection,
// where the database right still goes.
void UndoAccount(const core::Context& ctx, std::string_view engine, const std::string& account,
                 sqlclient::Conn& server, sqlclient::Conn* own) {
  if (sqlclient::IsMySQLKind(engine)) {
    [[maybe_unused]] auto dropped = server.Exec(ctx, "DROP USER " + account);
    return;
  }
  [[maybe_unused]] auto grants =
      (own != nullptr ? *own : server).Exec(ctx, "DROP OWNED BY " + account);
  [[maybe_unused]] auto dropped = server.Exec(ctx, "DROP ROLE " + account);
}

}  // namespace

bool validDatabasePassword(std::string_view password) {
  if (password.size() < 16 || password.size() > 72) return false;
  for (unsigned char c : password) {
    if (c < 32 || c == 127 || c == '\'' || c == '\\') return false;
  }
  return true;
}

core::Json DatabaseUserJSON(const db::DatabaseUser& u) {
  return core::Json{{"id", u.id},
                    {"instance_id", u.instance_id},
                    {"username", u.username},
                    {"host", u.host},
                    {"created_at", core::FormatRFC3339Nano(u.created_at)}};
}

void DatabaseHandler::ListUsers(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto rows = DatabaseDB->Query(
      "SELECT id, instance_id, username, COALESCE(host, 'localhost'), created_at FROM db_users "
      "WHERE instance_id = ? ORDER BY id",
      inst->id);
  if (!rows) return WriteError(w, 500, "cannot list database users");
  core::Json items = core::Json::array();
  while (rows->Next()) {
    db::DatabaseUser u;
    if (!rows->Scan(u.id, u.instance_id, u.username, u.host, u.created_at)) {
      return WriteError(w, 500, "cannot read users");
    }
    items.push_back(DatabaseUserJSON(u));
  }
  if (!rows->Err()) return WriteError(w, 500, "cannot list database users");
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}}, "");
}

void DatabaseHandler::CreateUser(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  if (!inst->managed || inst->engine == "sqlite") return WriteError(w, 400, kServerUsersText);
  CreateBody body;
  auto raw = http::ReadBody(r, kDatabaseUserBodyLimit);
  if (!raw ||
      !core::JsonFields()
           .Bind("username", &body.username)
           .Bind("password", &body.password)
           .Bind("read_only", &body.read_only)
           .Decode(*raw) ||
      !ValidAccountName(body.username) || !validDatabasePassword(body.password)) {
    return WriteError(w, 400, kCreateInputText);
  }

  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kUserDeadline);
  auto server = sqlclient::connect(ctx, inst->engine, "", "");
  if (!server) return WriteError(w, 503, server.error().message());

  const std::string account = ServerAccount(inst->engine, body.username);
  const auto secret = PasswordClause(**server, body.username, body.password);
  if (!secret) return WriteError(w, 409, kCreateFailedText);
  const std::string create = sqlclient::IsMySQLKind(inst->engine)
                                 ? "CREATE USER " + account + " IDENTIFIED BY " + *secret
                                 : "CREATE ROLE " + account + " LOGIN PASSWORD " + *secret;
  if (!(*server)->Exec(ctx, create)) return WriteError(w, 409, kCreateFailedText);

  std::unique_ptr<sqlclient::Conn> own;
  if (!GrantAccount(ctx, *inst, account, body.read_only, **server, own)) {
    UndoAccount(ctx, inst->engine, account, **server, own.get());
    return WriteError(w, 500, kGrantFailedText);
  }
  auto undo = [&] { UndoAccount(ctx, inst->engine, account, **server, own.get()); };

  auto hash = auth::HashPassword(body.password);
  if (!hash) {
    undo();
    return WriteError(w, 400, "password must be 16 to 72 bytes");
  }
  int64_t id = 0;
  if (!DatabaseDB
           ->QueryRow(
               "INSERT INTO db_users (instance_id, username, password_hash, host, created_at) "
               "VALUES (?, ?, ?, 'localhost', ?) RETURNING id",
               inst->id, body.username, *hash, core::GoTimeStringUTC(core::SystemClock().Now()))
           .Scan(id)) {
    undo();
    return WriteError(w, 500, "cannot register database user");
  }
  record(r, *inst, "create_user", "completed", body.username);
  WriteJSON(w, 200, true,
            core::Json{{"id", id}, {"username", body.username}, {"host", "localhost"}}, "");
}

void DatabaseHandler::DeleteUser(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto uid = core::Atoi(r.PathValue("uid"));
  if (!uid) return WriteError(w, 400, "invalid user");
  std::string username;
  if (!DatabaseDB
           ->QueryRow("SELECT username FROM db_users WHERE id = ? AND instance_id = ?", *uid,
                      inst->id)
           .Scan(username)) {
    return WriteError(w, 404, "user not found");
  }

  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kUserDeadline);
  auto server = sqlclient::connect(ctx, inst->engine, "", "");
  if (!server) return WriteError(w, 503, server.error().message());
  const std::string account = ServerAccount(inst->engine, username);
  core::Status dropped = core::Ok();
  if (inst->engine == "postgresql") {
    auto own = sqlclient::target(ctx, *inst, "");
    if (!own) return WriteError(w, 503, own.error().message());
    // What the account owns in the database (its large objects, say) is the
    // application's data: it moves to the administrator account before the
    // remaining grants are dropped, rather than going with them.
    dropped = sqlclient::WithoutCount(
        (*own)->Exec(ctx, "REASSIGN OWNED BY " + account + " TO CURRENT_USER"));
    if (dropped) dropped = sqlclient::WithoutCount((*own)->Exec(ctx, "DROP OWNED BY " + account));
    own->reset();
    if (dropped) dropped = sqlclient::WithoutCount((*server)->Exec(ctx, "DROP ROLE " + account));
  } else {
    dropped = sqlclient::WithoutCount((*server)->Exec(ctx, "DROP USER " + account));
  }
  if (!dropped) return WriteError(w, 409, "cannot drop server user");
  [[maybe_unused]] auto gone = DatabaseDB->Exec("DELETE FROM db_users WHERE id = ?", *uid);
  record(r, *inst, "delete_user", "completed", username);
  WriteJSON(w, 200, true, core::Json{{"deleted", true}}, "");
}

void DatabaseHandler::ResetPassword(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto uid = core::Atoi(r.PathValue("uid"));
  std::string password;
  auto raw = http::ReadBody(r, kPasswordBodyLimit);
  if (!uid || !raw || !core::JsonFields().Bind("password", &password).Decode(*raw) ||
      !validDatabasePassword(password)) {
    return WriteError(w, 400, kResetInputText);
  }

  auto held = lock(inst->id);
  std::string username;
  if (!DatabaseDB
           ->QueryRow("SELECT username FROM db_users WHERE id = ? AND instance_id = ?", *uid,
                      inst->id)
           .Scan(username)) {
    return WriteError(w, 404, "database user not found");
  }
  if (!inst->managed || inst->engine == "sqlite") {
    return WriteError(w, 400, "password management requires a provisioned server database");
  }
  auto hash = auth::HashPassword(password);
  if (!hash) return WriteError(w, 400, "invalid password");

  const core::Context ctx = r.context().WithTimeout(kUserDeadline);
  auto server = sqlclient::connect(ctx, inst->engine, "", "");
  if (!server) return WriteError(w, 503, server.error().message());
  const std::string account = ServerAccount(inst->engine, username);
  const auto secret = PasswordClause(**server, username, password);
  if (!secret) return WriteError(w, 409, "cannot change server password");
  const std::string change = sqlclient::IsMySQLKind(inst->engine)
                                 ? "ALTER USER " + account + " IDENTIFIED BY " + *secret
                                 : "ALTER ROLE " + account + " PASSWORD " + *secret;
  if (!(*server)->Exec(ctx, change)) return WriteError(w, 409, "cannot change server password");
  if (!DatabaseDB->Exec("UPDATE db_users SET password_hash = ? WHERE id = ?", *hash, *uid)) {
    return WriteError(w, 500, "server password changed but registry update failed");
  }
  record(r, *inst, "reset_password", "completed", username);
  WriteJSON(w, 200, true, core::Json{{"updated", true}}, "");
}

}  // namespace yolvanex::handlers
