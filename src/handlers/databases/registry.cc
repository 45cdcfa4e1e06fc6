// The registry side of DatabaseHandler: the instance look-up with its access
// rule, the per-instance locks, the operation records and the storage
// directory beside the Database store.

#include <sys/stat.h>

#include <cerrno>

#include "auth/identity.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "handlers/dashboard_stores.h"
#include "handlers/databases/handlers.h"

namespace yolvanex::handlers {

// A request reaches its instance through instance(), which returns the row to its owner, to a
// caller passing databaseAdmin or to one listed in db_access. Work that changes the instance then
// holds lock() on its id and ends with record() for the outcome. DatabaseDB and Dash may be null,
// so the methods that use them check first.
core::Json DatabaseInstanceJSON(const db::DatabaseInstance& i) {
  return core::Json{{"id", i.id},          {"name", i.name},
                    {"engine", i.engine},  {"user_id", i.user_id},
                    {"status", i.status},  {"created_at", core::FormatRFC3339Nano(i.created_at)},
                    {"managed", i.managed}};
}

// A malformed id, a missing row and a refused caller all give the same error, so the answer does
// not reveal whether an instance exists.
core::Result<db::DatabaseInstance> DatabaseHandler::instance(const http::Request& r) const {
  auto not_found = [] { return core::Fail("database not found"); };
  auto id = core::Atoi(r.PathValue("id"));
  // Atoi takes a sign: "+12" finds instance 12, while "-3" parses and is stopped by the range
  // check.
  if (!id || *id <= 0 || DatabaseDB == nullptr) return not_found();
  db::DatabaseInstance inst;
  auto row = DatabaseDB->QueryRow(
      "SELECT " + std::string(kInstanceColumns) + " FROM db_instances WHERE id = ?", *id);
  if (!scanInstance(row, inst)) return not_found();
  int64_t caller = auth::UserIDFromContext(r).value_or(0);
  if (databaseAdmin(r) || caller == inst.user_id) return inst;
  // A failed count refuses access just as a count of 0 does.
  int64_t shared = 0;
  if (!DatabaseDB
           ->QueryRow("SELECT count(*) FROM db_access WHERE instance_id = ? AND user_id = ?",
                      inst.id, caller)
           .Scan(shared) ||
      shared != 1) {
    return not_found();
  }
  return inst;
}

std::unique_lock<std::mutex> DatabaseHandler::lock(int64_t instance_id) {
  std::mutex* mu = nullptr;
  {
    // locks_mu_ covers only the map look-up. Waiting for the instance's mutex happens after its
    // release, so a long holder of one id does not stall the others. Map entries must therefore
    // keep their address and outlive the returned lock.
    std::lock_guard guard(locks_mu_);
    mu = &locks_[instance_id];  // made unlocked on first use, in the same step
  }
  return std::unique_lock(*mu);
}

// A failed insert is dropped and does not stop the audit entry, which carries the action and id
// but neither status nor detail.
void DatabaseHandler::record(const http::Request& r, const db::DatabaseInstance& instance,
                             std::string_view action, std::string_view status,
                             std::string_view detail) const {
  std::optional<int64_t> caller = auth::UserIDFromContext(r);
  if (DatabaseDB != nullptr) {
    // The store calls take no request context: a request past its deadline
    // still leaves its record.
    [[maybe_unused]] auto st = DatabaseDB->Exec(
        "INSERT INTO db_operations (instance_id, user_id, action, status, detail, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        instance.id, caller.value_or(0), action, status, detail,
        core::GoTimeStringUTC(core::SystemClock().Now()));
  }
  if (Dash != nullptr) Dash->AuditLog(r, caller, action, "database", std::to_string(instance.id));
}

bool DatabaseHandler::panelUserExists(int64_t user_id) const {
  if (Dash == nullptr || Dash->SystemDB == nullptr) return false;
  int64_t n = 0;
  return Dash->SystemDB->QueryRow("SELECT count(*) FROM users WHERE id = ?", user_id).Scan(n) &&
         n == 1;
}

core::Result<std::string> DatabaseHandler::storage() const {
  if (DatabaseDB == nullptr) return core::Fail("database store is not open");
  std::string dir = DatabaseDB->Dir() + "/managed-databases";
  // EEXIST counts as success, so each caller may ask again; the mode applies only when the
  // directory is created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(core::PathError("mkdir", dir, errno));
  }
  return dir;
}

}  // namespace yolvanex::handlers
