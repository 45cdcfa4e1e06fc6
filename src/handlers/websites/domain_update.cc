// Switching a website between active and suspended.

#include <mutex>
#include <string>

#include "auth/identity.h"
#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/domain_record.h"
#include "handlers/websites/handlers.h"
#include "http/request.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
// Accepts a body shaped like the record but changes only the status and the update time. The
// website is chosen by the id in the path; an id in the body is decoded and not used.
void WebHandler::UpdateDomain(http::ResponseWriter& w, http::Request& r) {
  auto id = core::Atoi(r.PathValue("id"));
  if (!id) {
    WriteError(w, 400, "invalid id");
    return;
  }
  db::Domain req;
  core::JsonFields fields;
  auto body = http::ReadBody(r, kDomainBodyLimit);
  if (!body || !BindDomainFields(fields, req).Decode(*body)) {
    WriteError(w, 400, "invalid request");
    return;
  }
  // Refusing these outright tells a client that its change was not made, where ignoring them would
  // look like success.
  if (!req.domain.empty() || !req.document_root.empty() || !req.owner_username.empty() ||
      !req.owner_home_dir.empty() || !req.runtime_username.empty() || !req.php_version.empty() ||
      req.user_id != 0) {
    WriteError(
        w, 400,
        "website identities and paths are immutable; use the PHP endpoint to change runtime");
    return;
  }
  // A body without a status arrives here with an empty one and is refused too.
  if (req.status != "active" && req.status != "suspended") {
    WriteError(w, 400, "status must be active or suspended");
    return;
  }
  if (WebDB == nullptr) {
    WriteError(w, 500, "web store unavailable");
    return;
  }
  LiftRequestLimits(w);
  std::lock_guard host_lock(hostProvisioningMu);

  std::string previous, domain;
  if (auto st = WebDB->QueryRow("SELECT status, domain FROM domains WHERE id = ?", *id)
                    .Scan(previous, domain);
      !st) {
    WriteError(w, 404, "website not found");
    return;
  }
  // Only an administrator lifts a suspension: it may be the answer to abuse
  // or unpaid hosting, which the owner must not undo alone.
  if (previous == "suspended" && req.status == "active" && auth::RoleFromContext(r) != "admin") {
    WriteError(w, 403, "only an administrator can reactivate a suspended website");
    return;
  }
  // Counts a provisioning record that is not 'ready', so a state of 'failed' gives 1 and a 409. A
  // website without such a record counts 0 and passes. The rule holds for suspending as well as
  // for activating.
  int64_t unfinished = 0;
  if (!WebDB
           ->QueryRow("SELECT COUNT(*) FROM site_provisioning WHERE site_id = ? AND state != "
                      "'ready'",
                      *id)
           .Scan(unfinished) ||
      unfinished > 0) {
    WriteError(w, 409, "website provisioning is not complete");
    return;
  }
  if (auto st = WebDB->Exec("UPDATE domains SET status = ?, updated_at = ? WHERE id = ?",
                            req.status, clock->Now(), *id);
      !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  // The web server follows the stored status, so the row is written first. When the reconcile
  // fails, the previous status goes back.
  if (auto st = installer::ReconcileWebsites(r.context(), *WebDB); !st) {
    (void)WebDB->Exec("UPDATE domains SET status = ? WHERE id = ?", previous, *id);
    WriteError(w, 500, st.error().message());
    return;
  }
  if (Dash != nullptr) Dash->AuditLog(r, auth::UserIDFromContext(r), "update", "domain", domain);
  // Answers with the row as it now stands, read again through the same path value. GetDomain does
  // not take the host lock, which is still held here.
  GetDomain(w, r);
}

}  // namespace yolvanex::handlers
