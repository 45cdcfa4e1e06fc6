#include "handlers/databases/scoped.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/random.h"
#include "handlers/databases/account_grants.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/leftover_roles.h"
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
// The clean-up of a temporary role runs to its end even after the request
// that used it was cancelled.
constexpr auto kCleanupDeadline = std::chrono::seconds(15);

// A fresh account: "yolq_" and 20 hex digits, and a password of 48 hex
// digits drawn apart from the name.
queryCredential NewCredential() {
  return queryCredential{.username = "yolq_" + core::RandomHex(10),
                         .password = core::RandomHex(24)};
}

core::Status WriteCredential(const std::string& path, const queryCredential& c) {
  if (auto st = core::MkdirAll(core::path::Dir(path), 0700); !st) return st;
  auto text = core::EncodeJSON(core::Json{{"username", c.username}, {"password", c.password}});
  if (!text) return core::Fail(text.error());
  return core::WriteFileAtomic(path, *text, 0600);
}

core::Result<scopedDatabase> PrivateAccount(const core::Context& ctx,
                                            const db::DatabaseInstance& inst,
                                            std::string_view storage_dir) {
  const std::string path = queryCredentialPath(storage_dir, inst.id);
  auto stored = ReadQueryCredential(path);
  if (!stored) return core::Fail(kCredentialsUnavailable);
  queryCredential account;
  if (*stored) {
    account = **stored;
    if (!sqlclient::ValidInstanceName(account.username) ||
        !validDatabasePassword(account.password)) {
      return core::Fail(kCredentialsUnavailable);
    }
  } else {
    account = NewCredential();
    if (auto st = WriteCredential(path, account); !st) return core::Fail(st.error());
  }

  {
    auto server = sqlclient::connect(ctx, inst.engine, "", "");
    if (!server) return core::Fail(server.error());
    const std::string who = sqlclient::LocalAccount(account.username);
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
  return scopedDatabase(std::move(*conn), nullptr);
}

// One object whose owner the temporary role takes over for a use.
struct Ownership {
  std::string object;  // "TABLE \"public\".\"t\"" and the like
  std::string owner;
};

// Runs with the administrator account inside the tenant's database: besides
// the connection's catalogue-only search path, every function, operator and
// type is named with its schema, so that none of the tenant's can stand in
// for it (a function of the exact argument types would win over the
// catalogue's otherwise).
core::Result<std::vector<Ownership>> ReadOwnership(const core::Context& ctx, Conn& own) {
  std::vector<Ownership> out;
  auto schemas = own.Query(
      ctx,
      "SELECT n.nspname::pg_catalog.text, pg_catalog.pg_get_userbyid(n.nspowner)::pg_catalog.text "
      "FROM pg_catalog.pg_namespace n WHERE pg_catalog.left(n.nspname::pg_catalog.text, 3) "
      "OPERATOR(pg_catalog.<>) 'pg_' AND n.nspname OPERATOR(pg_catalog.<>) 'information_schema' "
      "ORDER BY n.oid");
  if (!schemas) return core::Fail(schemas.error());
  // A sequence that belongs to a table column (serial, identity) follows
  // its table's owner and refuses an owner of its own.
  auto relations = own.Query(
      ctx,
      "SELECT n.nspname::pg_catalog.text, c.relname::pg_catalog.text, c.relkind::pg_catalog.text, "
      "pg_catalog.pg_get_userbyid(c.relowner)::pg_catalog.text FROM pg_catalog.pg_class c JOIN "
      "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE "
      "pg_catalog.left(n.nspname::pg_catalog.text, 3) OPERATOR(pg_catalog.<>) 'pg_' AND "
      "n.nspname OPERATOR(pg_catalog.<>) 'information_schema' AND c.relkind "
      "OPERATOR(pg_catalog.=) ANY ('{r,p,S,v,m,f}'::pg_catalog.\"char\"[]) AND NOT (c.relkind "
      "OPERATOR(pg_catalog.=) 'S' AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE "
      "d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid "
      "AND d.objid OPERATOR(pg_catalog.=) c.oid AND d.refclassid OPERATOR(pg_catalog.=) "
      "'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid AND d.refobjsubid "
      "OPERATOR(pg_catalog.>) 0 AND d.deptype OPERATOR(pg_catalog.=) ANY "
      "('{a,i}'::pg_catalog.\"char\"[]))) ORDER BY c.oid");
  if (!relations) return core::Fail(relations.error());
  auto text = [](const db::Value& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s == nullptr ? std::string() : *s;
  };
  for (const auto& row : schemas->rows) {
    out.push_back({"SCHEMA " + quoteIdentifier("postgresql", text(row[0])), text(row[1])});
  }
  for (const auto& row : relations->rows) {
    const std::string kind = text(row[2]);
    std::string_view word = kind == "S"   ? "SEQUENCE "
                            : kind == "v" ? "VIEW "
                            : kind == "m" ? "MATERIALIZED VIEW "
                            : kind == "f" ? "FOREIGN TABLE "
                                          : "TABLE ";
    out.push_back({std::string(word) + quoteIdentifier("postgresql", text(row[0])) + "." +
                       quoteIdentifier("postgresql", text(row[1])),
                   text(row[3])});
  }
  return out;
}

}  // namespace

core::Status EnsureOwnerRole(const core::Context& ctx, Conn& server, const std::string& role) {
  auto found = server.Query(ctx,
                            "SELECT rolcanlogin OR rolsuper OR rolcreatedb OR rolcreaterole OR "
                            "rolreplication OR rolbypassrls FROM pg_catalog.pg_roles WHERE "
                            "rolname OPERATOR(pg_catalog.=) $1::pg_catalog.name",
                            {role});
  if (!found) return core::Fail(found.error());
  if (!found->rows.empty()) {
    if (found->rows[0][0] != db::Value(int64_t{0})) return core::Fail("owner role has rights");
    return core::Ok();
  }
  return WithoutCount(server.Exec(ctx, "CREATE ROLE " + quoteIdentifier("postgresql", role) +
                                           " NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
                                           "NOREPLICATION NOBYPASSRLS"));
}

namespace {

// What a temporary role leaves behind, undone once: whatever it created goes
// to the instance's owner role, its remaining grants go, the objects it took
// over go back to their owners, and the role itself goes.
struct TemporaryRole {
  db::DatabaseInstance inst;
  std::string name;
  std::string role;  // quoted
  std::string owner;
  std::unique_ptr<Conn> server;
  std::vector<Ownership> ownership;

  void Cleanup() {
    const core::Context ctx = core::Context::Background().WithTimeout(kCleanupDeadline);
    if (auto own = sqlclient::connect(ctx, "postgresql", inst.name, "")) {
      Conn& c = **own;
      if (c.Exec(ctx,
                 "REASSIGN OWNED BY " + role + " TO " + quoteIdentifier("postgresql", owner))) {
        [[maybe_unused]] auto dropped = c.Exec(ctx, "DROP OWNED BY " + role);
        for (const Ownership& o : ownership) {
          [[maybe_unused]] auto back = c.Exec(
              ctx, "ALTER " + o.object + " OWNER TO " + quoteIdentifier("postgresql", o.owner));
        }
      }
    }
    [[maybe_unused]] auto dropped = server->Exec(ctx, "DROP ROLE " + role);
    server.reset();
  }
};

// Makes the role together with its right on the database, in one
// transaction: a role committed alone, by a daemon killed between the two,
// would not tell which instance it was made for.
core::Status CreateTemporaryRole(const core::Context& ctx, TemporaryRole& t,
                                 const std::string& password, bool& created) {
  const std::string database = quoteIdentifier("postgresql", t.inst.name);
  if (auto st = WithoutCount(t.server->Exec(ctx, "BEGIN")); !st) return st;
  auto rollback = [&] {
    [[maybe_unused]] auto rolled = t.server->Exec(core::Context::Background(), "ROLLBACK");
  };
  // Its verifier, not the password, so that no statement log keeps it.
  auto verifier = t.server->PasswordVerifier(t.role, password);
  if (!verifier) {
    rollback();
    return core::Fail(verifier.error());
  }
  if (auto st = WithoutCount(t.server->Exec(
          ctx, "CREATE ROLE " + t.role + " LOGIN PASSWORD " + QuoteLiteral(*verifier)));
      !st) {
    rollback();
    return st;
  }
  created = true;
  if (auto st = WithoutCount(
          t.server->Exec(ctx, "GRANT CONNECT,CREATE ON DATABASE " + database + " TO " + t.role));
      !st) {
    rollback();
    return st;
  }
  if (auto st = WithoutCount(t.server->Exec(ctx, "COMMIT")); !st) {
    rollback();
    return st;
  }
  return core::Ok();
}

core::Status GrantTemporaryRole(const core::Context& ctx, TemporaryRole& t) {
  // What earlier uses made belongs to the instance's owner role: its
  // functions, types, domains and the like, which a restore drops and makes
  // again. The role acts as that owner for the use (the owner has no right
  // beyond the instance's objects).
  if (auto st = WithoutCount(
          t.server->Exec(ctx, "GRANT " + quoteIdentifier("postgresql", t.owner) + " TO " + t.role));
      !st) {
    return st;
  }
  auto own = sqlclient::connect(ctx, "postgresql", t.inst.name, "");
  if (!own) return core::Fail(own.error());
  auto ownership = ReadOwnership(ctx, **own);
  if (!ownership) return core::Fail(ownership.error());
  // Recorded before the first change, so that the clean-up gives back
  // whatever was already handed over when a later step fails.
  t.ownership = std::move(*ownership);
  for (const Ownership& o : t.ownership) {
    if (auto st = WithoutCount((*own)->Exec(ctx, "ALTER " + o.object + " OWNER TO " + t.role));
        !st) {
      return st;
    }
  }
  for (std::string_view grant : {"GRANT USAGE,CREATE ON SCHEMA public TO ",
                                 "GRANT ALL PRIVILEGES ON ALL TABLES IN SCHEMA public TO ",
                                 "GRANT ALL PRIVILEGES ON ALL SEQUENCES IN SCHEMA public TO "}) {
    if (auto st = WithoutCount((*own)->Exec(ctx, std::string(grant) + t.role)); !st) return st;
  }
  // The application accounts' rights on tables made later hold for what
  // this role makes too.
  auto defaults = readAccountDefaults(ctx, **own, t.owner);
  if (!defaults) return core::Fail(defaults.error());
  for (const std::string& statement : defaultPrivilegeStatements(*defaults, t.name)) {
    if (auto st = WithoutCount((*own)->Exec(ctx, statement)); !st) return st;
  }
  return core::Ok();
}

core::Result<scopedDatabase> TemporaryRoleConnection(const core::Context& ctx,
                                                     const db::DatabaseInstance& inst) {
  auto server = sqlclient::connect(ctx, "postgresql", "", "");
  if (!server) return core::Fail(server.error());
  auto t = std::make_shared<TemporaryRole>();
  t->inst = inst;
  t->owner = instanceOwnerRole(inst.id);
  t->server = std::move(*server);
  if (!EnsureOwnerRole(ctx, *t->server, t->owner)) return core::Fail(kGrantFailed);
  dropLeftoverRoles(ctx, *t->server, inst);

  const queryCredential account = NewCredential();
  t->name = account.username;
  t->role = quoteIdentifier("postgresql", account.username);
  bool created = false;
  if (!CreateTemporaryRole(ctx, *t, account.password, created)) {
    if (!created) {
      return core::Fail("cannot create an isolated query account; check server permissions");
    }
    return core::Fail(kGrantFailed);
  }
  auto cleanup = [t] { t->Cleanup(); };
  if (!GrantTemporaryRole(ctx, *t)) {
    cleanup();
    return core::Fail(kGrantFailed);
  }

  auto conninfo = sqlclient::PostgresConninfo(inst.name);
  if (!conninfo) {
    cleanup();
    return core::Fail(conninfo.error());
  }
  *conninfo += " user=" + sqlclient::QuoteConninfoValue(account.username) +
               " password=" + sqlclient::QuoteConninfoValue(account.password) +
               " connect_timeout=5";
  auto conn = sqlclient::OpenPostgres(ctx, *conninfo);
  if (!conn || !(*conn)->Ping(ctx)) {
    conn = core::Fail("closed");  // closed before the clean-up runs
    cleanup();
    return core::Fail(
        "isolated query connection failed; check password authentication for local database "
        "users");
  }
  return scopedDatabase(std::move(*conn), cleanup);
}

}  // namespace

core::Status scopedDatabase::Close() {
  conn_.reset();
  if (auto cleanup = std::exchange(cleanup_, nullptr)) cleanup();
  return core::Ok();
}

std::string queryCredentialPath(std::string_view storage_dir, int64_t instance_id) {
  return std::string(storage_dir) + "/query-credentials/" + std::to_string(instance_id) + ".json";
}

core::Result<std::optional<queryCredential>> ReadQueryCredential(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) {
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
  auto opened = sqlclient::target(ctx, instance, storage_dir);
  if (!opened) return core::Fail(opened.error());
  if (instance.engine == "sqlite") {
    (*opened)->ForbidAttach();
    return scopedDatabase(std::move(*opened), nullptr);
  }
  opened->reset();
  if (sqlclient::IsMySQLKind(instance.engine)) return PrivateAccount(ctx, instance, storage_dir);
  return TemporaryRoleConnection(ctx, instance);
}

}  // namespace yolvanex::handlers
