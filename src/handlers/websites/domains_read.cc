// Listing websites and reading one.

#include <optional>
#include <string>

#include "auth/identity.h"
#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/websites/domain_record.h"
#include "handlers/websites/handlers.h"

namespace yolvanex::handlers {

// Administrators see the websites of all users, others only those with their own user_id. The
// filter is part of the query, so the limit and offset count only rows the caller may see.
void WebHandler::ListDomains(http::ResponseWriter& w, http::Request& r) {
  const int64_t limit = IntQueryParam(r, "limit", 50);
  const int64_t offset = IntQueryParam(r, "offset", 0);
  if (WebDB == nullptr) {
    WriteError(w, 500, "web store unavailable");
    return;
  }
  const bool admin = auth::RoleFromContext(r) == "admin";
  // The id settles the order of websites created at the same time; without it such rows could move
  // between pages.
  const std::string order = " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
  const std::string select = "SELECT " + std::string(kDomainColumns) + " FROM domains";
  auto rows = admin ? WebDB->QueryContext(r.context(), select + order, limit, offset)
                    : WebDB->QueryContext(r.context(), select + " WHERE user_id = ?" + order,
                                          auth::UserIDFromContext(r), limit, offset);
  if (!rows) {
    WriteError(w, 500, rows.error().message());
    return;
  }
  core::Json items = core::Json::array();
  while (rows->Next()) {
    db::Domain d;
    if (ScanDomain(*rows, d)) items.push_back(DomainJson(d));
  }
  // Next also returns false when reading breaks off, so this check keeps a cut-off list from
  // passing as a whole one.
  if (auto st = rows->Err(); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  // Taken before `items` is moved into the answer. It is the number of websites on this page.
  const size_t total = items.size();
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}, {"total", total}}, "");
}

void WebHandler::GetDomain(http::ResponseWriter& w, http::Request& r) {
  if (WebDB == nullptr) {
    WriteError(w, 500, "web store unavailable");
    return;
  }
  const std::string key = r.PathValue("id");
  const std::string select = "SELECT " + std::string(kDomainColumns) + " FROM domains WHERE ";
  db::Domain d;
  // A key that parses as a number is looked up as an id and anything else as a domain name: "12"
  // reads row 12, "a.example" the website of that name.
  auto row = core::Atoi(key)
                 ? WebDB->QueryRowContext(r.context(), select + "id = ?", *core::Atoi(key))
                 : WebDB->QueryRowContext(r.context(), select + "domain = ?", key);
  if (auto st = ScanDomain(row, d); !st) {
    if (st.error().Is(core::ErrorKind::kNoRows)) {
      WriteError(w, 404, "domain not found");
    } else {
      WriteError(w, 500, st.error().message());
    }
    return;
  }
  // The account name comes from the system store, hence a second query. A user who no longer
  // exists leaves the name empty, and DomainJson then omits the key; other errors fail the
  // request.
  if (SystemDB != nullptr) {
    std::optional<std::string> name;
    auto st =
        SystemDB->QueryRowContext(r.context(), "SELECT username FROM users WHERE id = ?", d.user_id)
            .Scan(name);
    if (!st && !st.error().Is(core::ErrorKind::kNoRows)) {
      WriteError(w, 500, "could not load panel account identity");
      return;
    }
    d.panel_username = name.value_or("");
  }
  WriteJSON(w, 200, true, DomainJson(d), "");
}

}  // namespace yolvanex::handlers
