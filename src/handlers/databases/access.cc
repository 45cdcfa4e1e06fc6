// Ownership and sharing of instances, managed by server administrators only
// (the routes sit behind ServerAdminRequired): the panel accounts to choose
// from, an instance's owner and shares, and their replacement in one store
// transaction.

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/query_result.h"
#include "http/request.h"

namespace yolvanex::handlers {
namespace {

// 65536 bytes for the whole body, blanks included.
constexpr size_t kAccessBodyLimit = 64 << 10;
// Compared with the list as sent, before repeated ids and the owner drop out: 501 copies of one id
// are refused.
constexpr size_t kMaxSharedAccounts = 500;

// A JSON list of account ids ([]int64): a null entry is the zero value, a
// text or a fraction is refused.
core::Status AccountIDs(const core::Json& v, std::vector<int64_t>& out) {
  if (!v.is_array()) return core::Fail("json: cannot unmarshal into []int64");
  std::vector<int64_t> ids;
  for (const core::Json& item : v) {
    if (item.is_null()) {
      // In UpdateAccess the zero then has to pass the account check like any other id.
      ids.push_back(0);
    } else if (item.is_number_integer() && !item.is_number_unsigned()) {
      // The JSON library counts unsigned numbers as integers too, so the second test leaves this
      // branch the values held as signed, such as -5.
      ids.push_back(item.get<int64_t>());
    } else if (item.is_number_unsigned() &&
               item.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      // The range test comes before the cast: 9223372036854775808 is one above the largest int64_t
      // and would otherwise turn negative.
      ids.push_back(static_cast<int64_t>(item.get<uint64_t>()));
    } else {
      return core::Fail("json: cannot unmarshal into int64");
    }
  }
  // Assigned after the last entry has passed, so a refused list leaves the caller's vector as it
  // was.
  out = std::move(ids);
  return core::Ok();
}

}  // namespace

void DatabaseHandler::Accounts(http::ResponseWriter& w, http::Request&) {
  if (Dash == nullptr || Dash->SystemDB == nullptr) {
    return WriteError(w, 503, "panel accounts unavailable");
  }
  // The order also decides who is left out when the result limits cut the list: the last names go
  // first.
  auto rows = Dash->SystemDB->Query("SELECT id, username, role FROM users ORDER BY username");
  if (!rows) return WriteError(w, 500, "cannot load accounts");
  queryResult result;
  if (!collectRows(*rows, result)) return WriteError(w, 500, "cannot read accounts");
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

void DatabaseHandler::ListAccess(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto rows = DatabaseDB->Query(
      "SELECT user_id FROM db_access WHERE instance_id = ? ORDER BY user_id", inst->id);
  if (!rows) return WriteError(w, 500, "cannot load database access");
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (!rows->Scan(id)) return WriteError(w, 500, "cannot read database access");
    ids.push_back(id);
  }
  // Next() also ends the loop on a read error; without this check a partial list would be answered
  // as the full one.
  if (!rows->Err()) return WriteError(w, 500, "cannot read database access");
  WriteJSON(w, 200, true, core::Json{{"owner_id", inst->user_id}, {"user_ids", ids}}, "");
}

void DatabaseHandler::UpdateAccess(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  int64_t owner = 0;
  std::vector<int64_t> ids;
  auto body = http::ReadBody(r, kAccessBodyLimit);
  if (!body ||
      !core::JsonFields()
           .Bind("owner_id", &owner)
           .Bind("user_ids", std::function<core::Status(const core::Json&)>(
                                 [&ids](const core::Json& v) { return AccountIDs(v, ids); }))
           .Decode(*body) ||
      ids.size() > kMaxSharedAccounts) {
    return WriteError(w, 400, "invalid access request");
  }
  // Zero stands for "keep the present owner", whether the field was sent as 0 or left out.
  if (owner == 0) owner = inst->user_id;
  // The accounts are looked up before the lock and the transaction are taken, so an unknown id is
  // refused without touching the store.
  for (int64_t id : ids) {
    if (!panelUserExists(id)) return WriteError(w, 400, "select existing panel accounts");
  }
  if (!panelUserExists(owner)) return WriteError(w, 400, "select existing panel accounts");

  // The instance lock first, then the store's write lock (BEGIN IMMEDIATE),
  // always in this order.
  auto held = lock(inst->id);
  auto tx = DatabaseDB->Begin(r.context());
  if (!tx) return WriteError(w, 500, "cannot update access");
  // Gathers the steps so that a failure at any of them, the commit included, leaves through one
  // exit.
  auto write = [&]() -> core::Status {
    if (auto st = tx->Exec("UPDATE db_instances SET user_id = ? WHERE id = ?", owner, inst->id);
        !st) {
      return core::Fail(st.error());
    }
    // The list replaces the old shares instead of adding to them; an empty list therefore removes
    // them all.
    if (auto st = tx->Exec("DELETE FROM db_access WHERE instance_id = ?", inst->id); !st) {
      return core::Fail(st.error());
    }
    for (int64_t id : ids) {
      // The owner is named in db_instances and gets no share row: owner 2 with ids 2 and 3 stores
      // a share for 3 alone.
      if (id == owner) continue;
      // OR IGNORE lets a repeated id pass: 4, 4, 3 ends as two rows instead of failing the whole
      // update.
      if (auto st = tx->Exec("INSERT OR IGNORE INTO db_access (instance_id, user_id) VALUES (?, ?)",
                             inst->id, id);
          !st) {
        return core::Fail(st.error());
      }
    }
    return tx->Commit();
  };
  // Any failure leaves the transaction to roll back as it goes.
  if (!write()) return WriteError(w, 500, "cannot save database access");
  // Reached after a successful commit, so a refused or failed update is not recorded as completed.
  record(r, *inst, "access", "completed", "Panel ownership and access updated");
  WriteJSON(w, 200, true, core::Json{{"updated", true}}, "");
}

}  // namespace yolvanex::handlers
