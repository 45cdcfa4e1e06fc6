#include "handlers/databases/temporary_role.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/random.h"
#include "handlers/databases/account_grants.h"
#include "handlers/databases/leftover_roles.h"
#include "sqlclient/admin_pool.h"
#include "sqlclient/connect.h"
#include "sqlclient/engines.h"
#include "sqlclient/scram_verifier.h"

namespace yolvanex::handlers {
namespace {

using sqlclient::Conn;
using sqlclient::PooledConn;
using sqlclient::quoteIdentifier;
using sqlclient::QuoteLiteral;

constexpr std::string_view kRoleGrantFailed = "cannot grant isolated database access";
constexpr std::string_view kRoleCreateFailed =
    "cannot create an isolated query account; check server permissions";
// The clean-up of a temporary role runs to its end even after the request
// that used it was cancelled.
constexpr auto kCleanupDeadline = std::chrono::seconds(15);

std::string Quoted(std::string_view name) { return quoteIdentifier("postgresql", name); }

// The password is 192 random bits, used for one login and dropped with the
// role, so stretching it with many iterations would add nothing against a
// guess. With the server's default of 4096, every statement of the editor
// paid for them three times: the daemon making the verifier, the server
// checking at CREATE ROLE that the empty password does not match it, and
// both ends of a password login.
constexpr int kQueryRoleIterations = 1;
constexpr size_t kQueryRoleSaltBytes = 16;

std::string QueryRoleVerifier(std::string_view password) {
  return sqlclient::ScramSha256Verifier(password, core::RandomBytes(kQueryRoleSaltBytes),
                                        kQueryRoleIterations);
}

std::string CatalogText(const db::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s == nullptr ? std::string() : *s;
}

// One object whose owner the temporary role takes over for a use.
struct Ownership {
  std::string object;  // "TABLE \"public\".\"t\"" and the like
  std::string owner;
};

// The catalogue reads run with the administrator account inside the
// tenant's database: besides the connection's catalogue-only search path,
// every function, operator and type is named with its schema, so that none
// of the tenant's can stand in for it (a function of the exact argument
// types would win over the catalogue's otherwise).
const sqlclient::Statement kOwnedSchemas{
    .sql =
        "SELECT n.nspname::pg_catalog.text, "
        "pg_catalog.pg_get_userbyid(n.nspowner)::pg_catalog.text "
        "FROM pg_catalog.pg_namespace n WHERE pg_catalog.left(n.nspname::pg_catalog.text, 3) "
        "OPERATOR(pg_catalog.<>) 'pg_' AND n.nspname OPERATOR(pg_catalog.<>) "
        "'information_schema' ORDER BY n.oid"};

// A sequence that belongs to a table column (serial, identity) follows its
// table's owner and refuses an owner of its own.
const sqlclient::Statement kOwnedRelations{
    .sql =
        "SELECT n.nspname::pg_catalog.text, c.relname::pg_catalog.text, "
        "c.relkind::pg_catalog.text, "
        "pg_catalog.pg_get_userbyid(c.relowner)::pg_catalog.text FROM pg_catalog.pg_class c JOIN "
        "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE "
        "pg_catalog.left(n.nspname::pg_catalog.text, 3) OPERATOR(pg_catalog.<>) 'pg_' AND "
        "n.nspname OPERATOR(pg_catalog.<>) 'information_schema' AND c.relkind "
        "OPERATOR(pg_catalog.=) ANY ('{r,p,S,v,m,f}'::pg_catalog.\"char\"[]) AND NOT (c.relkind "
        "OPERATOR(pg_catalog.=) 'S' AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE "
        "d.classid OPERATOR(pg_catalog.=) "
        "'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid "
        "AND d.objid OPERATOR(pg_catalog.=) c.oid AND d.refclassid OPERATOR(pg_catalog.=) "
        "'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid AND d.refobjsubid "
        "OPERATOR(pg_catalog.>) 0 AND d.deptype OPERATOR(pg_catalog.=) ANY "
        "('{a,i}'::pg_catalog.\"char\"[]))) ORDER BY c.oid"};

// What a use needs to know before it starts, read in one round trip.
struct UseCatalogue {
  bool owner_exists = false;
  bool owner_has_rights = false;
  std::vector<std::string> leftover_roles;
  // The schemas first, then the relations, each in the catalogue's order.
  std::vector<Ownership> ownership;
  std::vector<accountDefault> defaults;
};

core::Result<UseCatalogue> ReadUseCatalogue(const core::Context& ctx, Conn& admin,
                                            const db::DatabaseInstance& inst,
                                            const std::string& owner) {
  auto read = admin.Batch(ctx, {ownerRoleStatement(owner), leftoverRolesStatement(inst.name),
                                kOwnedSchemas, kOwnedRelations, accountDefaultsStatement(owner)});
  if (!read) return core::Fail(read.error());
  const sqlclient::Rows &owner_role = (*read)[0], &leftovers = (*read)[1], &schemas = (*read)[2],
                        &relations = (*read)[3], &defaults = (*read)[4];
  UseCatalogue out;
  if (!owner_role.rows.empty()) {
    out.owner_exists = true;
    out.owner_has_rights = owner_role.rows[0][0] != db::Value(int64_t{0});
  }
  for (const auto& row : leftovers.rows) out.leftover_roles.push_back(CatalogText(row[0]));
  for (const auto& row : schemas.rows) {
    out.ownership.push_back({"SCHEMA " + Quoted(CatalogText(row[0])), CatalogText(row[1])});
  }
  for (const auto& row : relations.rows) {
    const std::string kind = CatalogText(row[2]);
    std::string_view word = kind == "S"   ? "SEQUENCE "
                            : kind == "v" ? "VIEW "
                            : kind == "m" ? "MATERIALIZED VIEW "
                            : kind == "f" ? "FOREIGN TABLE "
                                          : "TABLE ";
    out.ownership.push_back(
        {std::string(word) + Quoted(CatalogText(row[0])) + "." + Quoted(CatalogText(row[1])),
         CatalogText(row[3])});
  }
  out.defaults = accountDefaultsOf(defaults);
  return out;
}

// What a temporary role leaves behind, undone once: whatever it created goes
// to the instance's owner role, its remaining grants go, the objects it took
// over go back to their owners, and the role itself goes.
struct TemporaryRole {
  db::DatabaseInstance inst;
  std::string name;
  std::string role;  // quoted
  std::string owner;
  // Held from the start of the use to the end of its clean-up.
  std::optional<PooledConn> admin;
  std::vector<Ownership> ownership;

  std::vector<sqlclient::Statement> GiveBack() const {
    std::vector<sqlclient::Statement> out{
        {.sql = "REASSIGN OWNED BY " + role + " TO " + Quoted(owner)},
        {.sql = "DROP OWNED BY " + role}};
    for (const Ownership& o : ownership) {
      out.push_back({.sql = "ALTER " + o.object + " OWNER TO " + Quoted(o.owner)});
    }
    return out;
  }

  // One round trip in the usual case. Should any statement fail (an object
  // the use dropped, a connection that broke), the batch is undone as a
  // whole and the statements run again one by one, each on its own, as far
  // as they get, on a fresh connection when the held one is gone.
  void Cleanup() {
    const core::Context ctx = core::Context::Background().WithTimeout(kCleanupDeadline);
    std::vector<sqlclient::Statement> all = GiveBack();
    all.push_back({.sql = "DROP ROLE " + role});
    if (admin && (*admin)->Batch(ctx, all)) {
      admin.reset();
      return;
    }
    if (admin && !(*admin)->Reusable()) admin.reset();
    if (!admin) {
      if (auto fresh = sqlclient::ConnectPooled(ctx, "postgresql", inst.name)) {
        admin.emplace(std::move(*fresh));
      }
    }
    if (admin) {
      Conn& c = **admin;
      std::vector<sqlclient::Statement> back = GiveBack();
      if (c.Exec(ctx, back[0].sql)) {
        for (size_t i = 1; i < back.size(); ++i) {
          [[maybe_unused]] auto done = c.Exec(ctx, back[i].sql);
        }
      }
    } else if (auto server = sqlclient::ConnectPooled(ctx, "postgresql", "")) {
      // The instance's database cannot be opened: the role goes at least
      // when it owns nothing there.
      admin.emplace(std::move(*server));
    }
    if (admin) {
      [[maybe_unused]] auto dropped = (*admin)->Exec(ctx, "DROP ROLE " + role);
    }
    admin.reset();
  }
};

// Makes the role, with its right on the database, membership of the owner
// role, the objects and the grants, in one transaction: a failure leaves
// nothing, and a daemon killed in between leaves either nothing or a role
// tied to its instance, which the next use finds again. `failed` tells which
// statement failed; the role's creation is the statement at `create_at`.
core::Status MakeTemporaryRole(const core::Context& ctx, TemporaryRole& t,
                               const UseCatalogue& catalogue, const std::string& verifier,
                               size_t& create_at, size_t& failed) {
  std::vector<sqlclient::Statement> batch;
  if (!catalogue.owner_exists) {
    batch.push_back({.sql = ownerRoleCreation(t.owner)});
  }
  create_at = batch.size();
  batch.push_back({.sql = "CREATE ROLE " + t.role + " LOGIN PASSWORD " + QuoteLiteral(verifier)});
  batch.push_back(
      {.sql = "GRANT CONNECT,CREATE ON DATABASE " + Quoted(t.inst.name) + " TO " + t.role});
  // What earlier uses made belongs to the instance's owner role: its
  // functions, types, domains and the like, which a restore drops and makes
  // again. The role acts as that owner for the use (the owner has no right
  // beyond the instance's objects).
  batch.push_back({.sql = "GRANT " + Quoted(t.owner) + " TO " + t.role});
  for (const Ownership& o : t.ownership) {
    batch.push_back({.sql = "ALTER " + o.object + " OWNER TO " + t.role});
  }
  for (std::string_view grant : {"GRANT USAGE,CREATE ON SCHEMA public TO ",
                                 "GRANT ALL PRIVILEGES ON ALL TABLES IN SCHEMA public TO ",
                                 "GRANT ALL PRIVILEGES ON ALL SEQUENCES IN SCHEMA public TO "}) {
    batch.push_back({.sql = std::string(grant) + t.role});
  }
  // The application accounts' rights on tables made later hold for what
  // this role makes too.
  for (std::string& statement : defaultPrivilegeStatements(catalogue.defaults, t.name)) {
    batch.push_back({.sql = std::move(statement)});
  }
  auto made = (*t.admin)->Batch(ctx, batch, &failed);
  if (!made) return core::Fail(made.error());
  return core::Ok();
}

}  // namespace

core::Result<scopedDatabase> temporaryRoleConnection(const core::Context& ctx,
                                                     const db::DatabaseInstance& inst) {
  auto t = std::make_shared<TemporaryRole>();
  t->inst = inst;
  t->owner = instanceOwnerRole(inst.id);
  {
    // The instance's database: its absence fails here as opening the
    // instance does.
    auto admin = sqlclient::ConnectPooled(ctx, "postgresql", inst.name);
    if (!admin) return core::Fail(admin.error());
    t->admin.emplace(std::move(*admin));
  }
  auto catalogue = ReadUseCatalogue(ctx, **t->admin, inst, t->owner);
  if (!catalogue && t->admin->reused() && !(*t->admin)->Reusable()) {
    // The kept connection broke between its check and its first use.
    t->admin.reset();
    auto admin = sqlclient::ConnectPooled(ctx, "postgresql", inst.name);
    if (!admin) return core::Fail(admin.error());
    t->admin.emplace(std::move(*admin));
    catalogue = ReadUseCatalogue(ctx, **t->admin, inst, t->owner);
  }
  if (!catalogue || catalogue->owner_has_rights) return core::Fail(kRoleGrantFailed);
  if (!catalogue->leftover_roles.empty()) {
    // What they owned goes to the owner role, which changes the owners
    // the use is to give back.
    dropLeftoverRoles(ctx, **t->admin, inst);
    catalogue = ReadUseCatalogue(ctx, **t->admin, inst, t->owner);
    if (!catalogue || catalogue->owner_has_rights) return core::Fail(kRoleGrantFailed);
  }

  const queryCredential account = NewQueryCredential();
  t->name = account.username;
  t->role = Quoted(account.username);
  // Recorded before the first change, so that the clean-up gives back
  // whatever was handed over should the outcome be unknown.
  t->ownership = catalogue->ownership;
  // Its verifier, not the password, so that no statement log keeps it.
  const std::string verifier = QueryRoleVerifier(account.password);
  auto cleanup = [t] { t->Cleanup(); };
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t create_at = 0, failed = kNone;
  if (!MakeTemporaryRole(ctx, *t, *catalogue, verifier, create_at, failed)) {
    // A failure the server reported undid the whole transaction; any other
    // (a cut connection) may have come after its commit.
    if (failed == kNone || !(*t->admin)->Reusable()) cleanup();
    if (failed == create_at) return core::Fail(kRoleCreateFailed);
    return core::Fail(kRoleGrantFailed);
  }

  auto conninfo = sqlclient::PostgresConninfo(inst.name);
  if (!conninfo) {
    cleanup();
    return core::Fail(conninfo.error());
  }
  *conninfo += " user=" + sqlclient::QuoteConninfoValue(account.username) +
               " password=" + sqlclient::QuoteConninfoValue(account.password) +
               " connect_timeout=5";
  // A connection that opened was authorised and is ready for a statement,
  // so no ping follows.
  auto conn = sqlclient::OpenPostgres(ctx, *conninfo);
  if (!conn) {
    cleanup();
    return core::Fail(
        "isolated query connection failed; check password authentication for local database "
        "users");
  }
  return scopedDatabase(std::move(*conn), cleanup);
}

}  // namespace yolvanex::handlers
