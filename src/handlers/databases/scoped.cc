/*
 * Opens the connection for users' SQL in one of three ways, chosen by engine in scopedTarget.
 * PostgreSQL goes straight to a temporary role; SQLite keeps the opened file with attaching
 * forbidden; other engines drop the administrator connection and continue in PrivateAccount. There
 * the credentials file is the state that lasts between uses: it is read or written first, then the
 * account and its grant are ensured, and only then is the connection opened as that account. The
 * owner role functions serve PostgreSQL, where EnsureOwnerRole checks an existing role before it
 * accepts it.
 */
#include "handlers/databases/scoped.h"

#include <optional>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/random.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/temporary_role.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"
#include "sqlclient/engines.h"

namespace yolvanex::handlers {
namespace {

using sqlclient::Conn;
using sqlclient::quoteIdentifier;
using sqlclient::QuoteLiteral;
using sqlclient::WithoutCount;

constexpr std::string_view kCredentialsUnavailable = "private query credentials unavailable";
constexpr std::string_view kGrantFailed = "cannot grant isolated database access";

core::Status WriteCredential(const std::string& path, const queryCredential& c) {
  if (auto st = core::MkdirAll(core::path::Dir(path), 0700); !st) return st;
  auto text = core::EncodeJSON(core::Json{{"username", c.username}, {"password", c.password}});
  if (!text) return core::Fail(text.error());
  return core::WriteFileAtomic(path, *text, 0600);
}

// Needs the instance lock that callers hold: two first uses at once could each find no file and
// write different passwords.
core::Result<scopedDatabase> PrivateAccount(const core::Context& ctx,
                                            const db::DatabaseInstance& inst,
                                            std::string_view storage_dir) {
  const std::string path = queryCredentialPath(storage_dir, inst.id);
  auto stored = ReadQueryCredential(path);
  if (!stored) return core::Fail(kCredentialsUnavailable);
  queryCredential account;
  if (*stored) {
    account = **stored;
    // Both values end up in SQL text below, so what the file holds is checked before use.
    if (!sqlclient::ValidInstanceName(account.username) ||
        !validDatabasePassword(account.password)) {
      return core::Fail(kCredentialsUnavailable);
    }
  } else {
    account = NewQueryCredential();
    // Written before the account is created: if the server then fails, the next call retries with
    // the same password. The other order could leave an account whose password is stored nowhere.
    if (auto st = WriteCredential(path, account); !st) return core::Fail(st.error());
  }

  {
    auto server = sqlclient::connect(ctx, inst.engine, "", "");
    if (!server) return core::Fail(server.error());
    const std::string who = sqlclient::LocalAccount(account.username);
    // Runs on every use. An existing account keeps its password; one missing from the server is
    // made again from the file, and the grant below gives it its rights back.
    if (!(*server)->Exec(ctx, "CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY " +
                                  QuoteLiteral(account.password))) {
      return core::Fail("cannot create a database-scoped query account");
    }
    if (!(*server)->Exec(ctx, "GRANT ALL PRIVILEGES ON " + sqlclient::MySQLGrantTarget(inst.name) +
                                  " TO " + who)) {
      return core::Fail(kGrantFailed);
    }
  }

  auto settings = sqlclient::mysqlConfig(inst.engine);
  if (!settings) return core::Fail(settings.error());
  settings->user = account.username;
  settings->password = account.password;
  settings->dbname = inst.name;
  auto conn = sqlclient::OpenMySQL(ctx, inst.engine, *settings);
  if (!conn || !(*conn)->Ping(ctx)) return core::Fail("database-scoped query connection failed");
  // No clean-up, because the account stays for the next use.
  return scopedDatabase(std::move(*conn), nullptr);
}

}  // namespace

// The six rights are joined with OR, so a single one, such as rolcreatedb, makes the answer true.
// Operator and type are named with pg_catalog so that the search path cannot substitute others.
sqlclient::Statement ownerRoleStatement(const std::string& role) {
  return {.sql =
              "SELECT rolcanlogin OR rolsuper OR rolcreatedb OR rolcreaterole OR "
              "rolreplication OR rolbypassrls FROM pg_catalog.pg_roles WHERE "
              "rolname OPERATOR(pg_catalog.=) $1::pg_catalog.name",
          .params = {role}};
}

// A role name cannot be a bound parameter here, so it is quoted. The options mirror the columns
// that ownerRoleStatement reads; change both together.
std::string ownerRoleCreation(const std::string& role) {
  return "CREATE ROLE " + quoteIdentifier("postgresql", role) +
         " NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS";
}

core::Status EnsureOwnerRole(const core::Context& ctx, Conn& server, const std::string& role) {
  const sqlclient::Statement read = ownerRoleStatement(role);
  auto found = server.Query(ctx, read.sql, read.params);
  if (!found) return core::Fail(found.error());
  if (!found->rows.empty()) {
    // Only the integer 0 passes; any other value, NULL included, is refused.
    if (found->rows[0][0] != db::Value(int64_t{0})) return core::Fail("owner role has rights");
    return core::Ok();
  }
  return WithoutCount(server.Exec(ctx, ownerRoleCreation(role)));
}

core::Status scopedDatabase::Close() {
  conn_.reset();
  // cleanup_ is emptied before the call, so the destructor's Close after an explicit one does not
  // run it again.
  if (auto cleanup = std::exchange(cleanup_, nullptr)) cleanup();
  return core::Ok();
}

queryCredential NewQueryCredential() {
  return queryCredential{.username = "yolq_" + core::RandomHex(10),
                         .password = core::RandomHex(24)};
}

std::string queryCredentialPath(std::string_view storage_dir, int64_t instance_id) {
  return std::string(storage_dir) + "/query-credentials/" + std::to_string(instance_id) + ".json";
}

core::Result<std::optional<queryCredential>> ReadQueryCredential(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) {
    // Only a missing file may lead to a new account; another read error must not cause the stored
    // password to be replaced.
    if (text.error().kind() == core::ErrorKind::kNotExist) return std::nullopt;
    return core::Fail(text.error());
  }
  auto parsed = core::ParseJSON(*text);
  queryCredential c;
  if (!parsed || !parsed->is_object() ||
      !core::JsonFields()
           .Bind("username", &c.username)
           .Bind("password", &c.password)
           .Apply(*parsed)) {
    return core::Fail("query credentials are not valid JSON");
  }
  return c;
}

std::string instanceOwnerRole(int64_t instance_id) {
  return "yolvanex-owner-" + std::to_string(instance_id);
}

core::Result<scopedDatabase> scopedTarget(const core::Context& ctx,
                                          const db::DatabaseInstance& instance,
                                          std::string_view storage_dir) {
  // A PostgreSQL instance's database is opened once, by the administrator
  // connection that prepares its temporary role.
  if (instance.engine == "postgresql") {
    // This branch never reaches sqlclient::target, so it checks the instance itself.
    if (auto st = sqlclient::targetUsable(instance); !st) return core::Fail(st.error());
    return temporaryRoleConnection(ctx, instance);
  }
  auto opened = sqlclient::target(ctx, instance, storage_dir);
  if (!opened) return core::Fail(opened.error());
  if (instance.engine == "sqlite") {
    (*opened)->ForbidAttach();
    return scopedDatabase(std::move(*opened), nullptr);
  }
  opened->reset();
  return PrivateAccount(ctx, instance, storage_dir);
}

}  // namespace yolvanex::handlers
