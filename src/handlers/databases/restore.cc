#include "handlers/databases/restore.h"

#include <string>
#include <utility>
#include <vector>

#include "handlers/common.h"
#include "handlers/databases/account_grants.h"
#include "handlers/databases/backups.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/restore_mysql.h"
#include "handlers/databases/scoped.h"
#include "handlers/databases/transfer.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"
#include "sqlclient/dump.h"
#include "sqlclient/sql_guard.h"

namespace yolvanex::handlers {
namespace {

std::string Text(const db::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : "";
}

// Runs `body` inside one transaction of `conn`, committed only when it
// succeeds; any failure rolls it back.
template <typename Body>
core::Status InTransaction(const core::Context& ctx, sqlclient::Conn& conn, Body&& body) {
  if (auto st = sqlclient::WithoutCount(conn.Exec(ctx, "BEGIN")); !st) return st;
  core::Status st = body();
  if (st) st = sqlclient::WithoutCount(conn.Exec(ctx, "COMMIT"));
  if (!st) {
    // Rolled back even past the deadline: the transaction must not stay
    // open on a connection that is about to close.
    [[maybe_unused]] auto rolled = conn.Exec(core::Context::Background(), "ROLLBACK");
  }
  return st;
}

core::Status RestoreSQLite(const core::Context& ctx, sqlclient::Conn& conn, std::string_view dump,
                           bool replace) {
  if (auto st = sqlclient::WithoutCount(conn.Exec(ctx, "PRAGMA foreign_keys=OFF")); !st) return st;
  return InTransaction(ctx, conn, [&]() -> core::Status {
    if (replace) {
      // The same exact prefix as the dumper's: a table such as
      // "sqlitedata" is dropped, or its re-creation would fail.
      auto objects = conn.Query(ctx,
                                "SELECT type,name FROM sqlite_master WHERE type IN "
                                "('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                                "ORDER BY type DESC");
      if (!objects) return core::Fail(objects.error());
      // Read whole before the first drop changes the catalogue.
      for (const auto& row : objects->rows) {
        std::string type = Text(row[0]);
        for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string drop =
            "DROP " + type + " " + sqlclient::quoteIdentifier("sqlite", Text(row[1]));
        if (auto st = sqlclient::WithoutCount(conn.Exec(ctx, drop)); !st) return st;
      }
    }
    if (auto st = sqlclient::WithoutCount(conn.Exec(ctx, dump)); !st) return st;
    auto broken = conn.Query(ctx, "PRAGMA foreign_key_check");
    if (!broken) return core::Fail(broken.error());
    if (!broken->rows.empty()) return core::Fail("restore violates foreign keys");
    return core::Ok();
  });
}

}  // namespace

core::Status restore(const core::Context& ctx, const db::DatabaseInstance& instance,
                     std::string_view storage_dir, std::string_view dump, bool replace) {
  if (dump.starts_with(sqlclient::kDumpHeaderPrefix) &&
      !dump.starts_with(std::string(sqlclient::kDumpHeaderPrefix) + instance.engine + "\n")) {
    return core::Fail("dump engine does not match the target database");
  }
  if (auto masked = sqlclient::validateDatabaseSQL(instance.engine, dump, /*script=*/true);
      !masked) {
    return core::Fail(masked.error());
  }
  auto scoped = scopedTarget(ctx, instance, storage_dir);
  if (!scoped) return core::Fail(scoped.error());
  // A dump re-creates its tables, and a re-created table has none of the
  // grants the old one had: the application accounts get theirs again
  // inside the restore's own transaction, before anyone can miss them.
  std::vector<std::string> regrants;
  if (instance.engine == "postgresql") {
    auto admin = sqlclient::connect(ctx, "postgresql", instance.name, "");
    if (!admin) return core::Fail(admin.error());
    auto defaults = readAccountDefaults(ctx, **admin, instanceOwnerRole(instance.id));
    if (!defaults) return core::Fail(defaults.error());
    regrants = accountGrantStatements(*defaults);
  }
  sqlclient::Conn& conn = scoped->conn();
  core::Status st = core::Ok();
  if (instance.engine == "sqlite") {
    st = RestoreSQLite(ctx, conn, dump, replace);
  } else if (instance.engine == "postgresql") {
    st = InTransaction(ctx, conn, [&] {
      core::Status applied = sqlclient::WithoutCount(conn.Exec(ctx, dump));
      for (size_t i = 0; applied && i < regrants.size(); ++i) {
        applied = sqlclient::WithoutCount(conn.Exec(ctx, regrants[i]));
      }
      return applied;
    });
  } else {
    // No transaction: the statements before a failing one stay applied, and
    // the safety backup is the way back.
    st = restoreMySQL(ctx, instance, storage_dir, conn, dump);
  }
  if (auto closed = scoped->Close(); st && !closed) st = closed;
  return st;
}

void applyRestore(DatabaseHandler& h, http::ResponseWriter& w, http::Request& r,
                  const db::DatabaseInstance& instance, std::string_view dump, bool replace,
                  std::string_view operation) {
  // Checked before anything is locked or changed.
  if (auto masked = sqlclient::validateDatabaseSQL(instance.engine, dump, /*script=*/true);
      !masked) {
    return WriteError(w, 400, masked.error().message());
  }
  // Held until the answer is written.
  auto held = h.lock(instance.id);
  const core::Context ctx = r.context().WithTimeout(kDumpDeadline);
  auto safety = saveBackup(h, ctx, instance, "before-" + std::string(operation));
  if (!safety) {
    return WriteError(w, 409, "Safety backup failed; no data changed: " + safety.error().message());
  }
  auto dir = h.storage();
  core::Status st = dir ? restore(ctx, instance, *dir, dump, replace)
                        : core::Status(std::unexpected(dir.error()));
  const std::string detail = "Safety backup " + safety->id;
  if (!st) {
    h.record(r, instance, operation, "failed", detail);
    return WriteError(w, 400,
                      "Restore failed: " + st.error().message() + ". Safety backup: " + safety->id);
  }
  h.record(r, instance, operation, "completed", detail);
  WriteJSON(w, 200, true, core::Json{{"restored", true}, {"safety_backup", safety->JSON()}}, "");
}

}  // namespace yolvanex::handlers
