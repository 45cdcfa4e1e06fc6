#include "handlers/databases/leftover_roles.h"

#include <string>
#include <vector>

#include "handlers/databases/handlers.h"
#include "handlers/databases/scoped.h"
#include "sqlclient/connect.h"
#include "sqlclient/engines.h"

namespace yolvanex::handlers {
namespace {

// The names scopedTarget draws for its temporary roles, and nothing else.
constexpr std::string_view kTemporaryRoleName = "'^yolq_[0-9a-f]{20}$'";

// Temporary roles with a dependency in or on the database `$1`, and those
// with none anywhere. A use reads them inside the tenant's database, so
// every operator and type is named with its schema.
const std::string kLeftoverRoles =
    "SELECT r.rolname::pg_catalog.text FROM pg_catalog.pg_roles r "
    "WHERE r.rolname::pg_catalog.text OPERATOR(pg_catalog.~) " +
    std::string(kTemporaryRoleName) +
    " AND r.rolcanlogin AND NOT r.rolsuper AND ("
    "EXISTS (SELECT 1 FROM pg_catalog.pg_shdepend s JOIN pg_catalog.pg_database d ON "
    "d.datname OPERATOR(pg_catalog.=) $1::pg_catalog.name WHERE s.refclassid "
    "OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass::pg_catalog.oid AND "
    "s.refobjid OPERATOR(pg_catalog.=) r.oid AND (s.dbid OPERATOR(pg_catalog.=) d.oid OR "
    "(s.classid OPERATOR(pg_catalog.=) "
    "'pg_catalog.pg_database'::pg_catalog.regclass::pg_catalog.oid AND s.objid "
    "OPERATOR(pg_catalog.=) d.oid))) "
    "OR NOT EXISTS (SELECT 1 FROM pg_catalog.pg_shdepend s WHERE s.refclassid "
    "OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass::pg_catalog.oid AND "
    "s.refobjid OPERATOR(pg_catalog.=) r.oid)) "
    "ORDER BY 1";

std::vector<std::string> LeftoverRoles(const core::Context& ctx, sqlclient::Conn& server,
                                       const std::string& database) {
  std::vector<std::string> out;
  const sqlclient::Statement read = leftoverRolesStatement(database);
  auto rows = server.Query(ctx, read.sql, read.params);
  if (!rows) return out;
  for (const auto& row : rows->rows) {
    if (const auto* name = std::get_if<std::string>(&row[0])) out.push_back(*name);
  }
  return out;
}

}  // namespace

sqlclient::Statement leftoverRolesStatement(const std::string& database) {
  return {.sql = kLeftoverRoles, .params = {database}};
}

void dropLeftoverRoles(const core::Context& ctx, sqlclient::Conn& server,
                       const db::DatabaseInstance& inst) {
  const std::vector<std::string> roles = LeftoverRoles(ctx, server, inst.name);
  if (roles.empty()) return;
  const std::string owner = instanceOwnerRole(inst.id);
  if (!EnsureOwnerRole(ctx, server, owner)) return;
  // A session of the dead daemon's use may still be running its statement,
  // holding locks and able to change what is about to be handed over.
  for (const std::string& role : roles) {
    [[maybe_unused]] auto ended = server.Query(
        ctx,
        "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
        "WHERE usename = $1",
        {role});
  }
  auto own = sqlclient::connect(ctx, "postgresql", inst.name, "");
  for (const std::string& role : roles) {
    const std::string quoted = sqlclient::quoteIdentifier("postgresql", role);
    if (own) {
      // The objects' owners before the use died with the daemon; the owner
      // role is where a use leaves what it made, and the next use hands
      // them on from there.
      if (!(*own)->Exec(ctx, "REASSIGN OWNED BY " + quoted + " TO " +
                                 sqlclient::quoteIdentifier("postgresql", owner)) ||
          !(*own)->Exec(ctx, "DROP OWNED BY " + quoted)) {
        continue;
      }
    }
    [[maybe_unused]] auto dropped = server.Exec(ctx, "DROP ROLE " + quoted);
  }
}

void DatabaseHandler::RecoverQueryRoles(const core::Context& ctx) {
  if (DatabaseDB == nullptr) return;
  std::vector<db::DatabaseInstance> instances;
  {
    auto rows = DatabaseDB->Query("SELECT " + std::string(kInstanceColumns) +
                                  " FROM db_instances WHERE engine = 'postgresql' AND managed = 1 "
                                  "ORDER BY id");
    if (!rows) return;
    while (rows->Next()) {
      db::DatabaseInstance inst;
      if (!scanInstance(*rows, inst)) return;
      instances.push_back(std::move(inst));
    }
  }
  if (instances.empty()) return;
  auto server = sqlclient::connect(ctx, "postgresql", "", "");
  if (!server) return;
  // The usual start: no temporary role at all, and no instance is locked.
  auto any =
      (*server)->Query(ctx, "SELECT 1 FROM pg_catalog.pg_roles WHERE rolname::pg_catalog.text ~ " +
                                std::string(kTemporaryRoleName) + " LIMIT 1");
  if (!any || any->rows.empty()) return;
  for (const db::DatabaseInstance& inst : instances) {
    if (!ctx.Err()) return;
    auto held = lock(inst.id);
    dropLeftoverRoles(ctx, **server, inst);
  }
}

}  // namespace yolvanex::handlers
