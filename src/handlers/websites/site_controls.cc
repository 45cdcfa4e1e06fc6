// Maintenance mode of a website and the restart of its PHP runtime: the
// store first, then the host; a failed switch puts the row back and brings
// the host back to it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "auth/identity.h"
#include "core/files.h"
#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/site_config.h"
#include "http/request.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// Switches a website's maintenance flag and restarts its PHP runtime, keeping the database row and
// the host in step. A switch checks the request, takes the host lock, compares the caller's
// revision with the stored one, updates the row and reconciles. If the reconcile fails, the old
// flag and revision go back and a second reconcile follows. Answers compare the stored flag with
// the generated vhost file, so they show both what was asked for and whether the file agrees. The
// restart writes no row here and passes on the PHP version already stored.
constexpr size_t kControlsBodyLimit = 16 << 10;
constexpr auto kMaintenanceModeDeadline = 90s;
// A deadline of its own, so that a switch which used up its 90 seconds still leaves the undo time
// to run.
constexpr auto kMaintenanceRecoveryDeadline = 30s;
constexpr auto kRestartDeadline = 60s;
// ControlsJson searches the generated vhost file for this exact text; if the generator wrote it
// differently, `applied` would be wrong.
constexpr std::string_view kMaintenanceMarker = "# yolvanex maintenance enabled";
constexpr std::string_view kRollbackAttention = "; rollback needs administrator attention";

struct SiteControls {
  int64_t id = 0;
  std::string domain, root, status, runtime;
  bool maintenance = false;
  int64_t revision = 0;
  bool provisioned = false;
};

// The website with its controls; ErrNoRows when there is none.
core::Result<SiteControls> ReadSiteControls(db::DB& web, int64_t id) {
  SiteControls c;
  // A website that was never switched has no site_controls row; the left join and COALESCE read it
  // as off at revision 0, the revision its first switch must send.
  if (auto st =
          web.QueryRow(
                 "SELECT d.id,d.domain,d.document_root,d.status,COALESCE(d.runtime_username,''),\n"
                 "COALESCE(c.maintenance,0),COALESCE(c.revision,0),\n"
                 "EXISTS(SELECT 1 FROM site_provisioning WHERE site_id=d.id AND state='ready')\n"
                 "FROM domains d LEFT JOIN site_controls c ON c.domain_id=d.id WHERE d.id=?",
                 id)
              .Scan(c.id, c.domain, c.root, c.status, c.runtime, c.maintenance, c.revision,
                    c.provisioned);
      !st) {
    return std::unexpected(st.error());
  }
  return c;
}

core::Json ControlsJson(const SiteControls& c) {
  bool applied = false;
  if (c.status == "active") {
    auto served = core::ReadFile(generatedVhostPath(c.domain));
    // Compares two booleans: marker present with the flag on, or absent with it off, gives true.
    // An unreadable file gives false, as does a website that is not active.
    applied = served && (served->find(kMaintenanceMarker) != std::string::npos) == c.maintenance;
  }
  const bool supported =
      !c.runtime.empty() && c.provisioned && installer::IsSiteDocumentRoot(c.id, c.domain, c.root);
  return core::Json{{"maintenance", c.maintenance},
                    {"revision", c.revision},
                    {"applied", applied},
                    {"supported", supported},
                    {"status", c.status}};
}

// A positive website number from the path.
std::optional<int64_t> WebsiteID(const http::Request& r) {
  auto id = core::Atoi(r.PathValue("id"));
  if (!id || *id <= 0) return std::nullopt;
  return *id;
}

}  // namespace

void WebHandler::GetSiteControls(http::ResponseWriter& w, http::Request& r) {
  // A malformed id becomes 0 and goes through the lookup to its 404, not to a 400. No host lock is
  // taken, so a read during a switch can show the new flag with `applied` still false.
  auto c = ReadSiteControls(*WebDB, core::Atoi(r.PathValue("id")).value_or(0));
  if (!c) {
    WriteError(w, 404, "website not found");
    return;
  }
  WriteJSON(w, 200, true, ControlsJson(*c), "");
}

void WebHandler::SetSiteMaintenance(http::ResponseWriter& w, http::Request& r) {
  // Optionals tell an absent field from a false or zero one: {"maintenance":false,"revision":0} is
  // a complete request.
  std::optional<bool> maintenance;
  std::optional<int64_t> revision;
  core::JsonFields fields;
  fields.Bind("maintenance", &maintenance).Bind("revision", &revision);
  auto body = http::ReadBody(r, kControlsBodyLimit);
  if (!body || !fields.Decode(*body) || !maintenance || !revision) {
    WriteError(w, 400, "maintenance and revision are required");
    return;
  }
  auto id = WebsiteID(r);
  if (!id) {
    WriteError(w, 400, "invalid website id");
    return;
  }
  // The reconcile and its undo can take longer than the write limit; an
  // answer cut off would hide whether the switch was made or undone.
  LiftRequestLimits(w);
  std::lock_guard host_lock(hostProvisioningMu);
  auto site = ReadSiteControls(*WebDB, *id);
  if (!site) {
    WriteError(w, 404, "website not found");
    return;
  }
  if (!site->provisioned || site->runtime.empty() ||
      !installer::IsSiteDocumentRoot(site->id, site->domain, site->root) ||
      site->status != "active") {
    WriteError(w, 409, "maintenance requires an active, provisioned isolated website");
    return;
  }
  // Makes sure there is a row for the update below to hit; a row that already exists is left as it
  // is.
  if (!WebDB->Exec("INSERT OR IGNORE INTO site_controls(domain_id) VALUES(?)", *id)) {
    WriteError(w, 500, "cannot prepare website controls");
    return;
  }
  // Read before the update because they serve twice: for the revision check and as the values the
  // undo writes back.
  bool stored_flag = false;
  int64_t stored_revision = 0;
  if (!WebDB->QueryRow("SELECT maintenance,revision FROM site_controls WHERE domain_id=?", *id)
           .Scan(stored_flag, stored_revision)) {
    WriteError(w, 500, "cannot read website controls");
    return;
  }
  // Two clients that both read revision 1 cannot both win: the first moves it to 2, and the
  // second, still sending 1, gets the 409.
  if (*revision != stored_revision) {
    WriteError(w, 409, "website controls changed; refresh before trying again");
    return;
  }
  // Built on the background context, not the request's, so a client that disconnects does not stop
  // the change halfway.
  const core::Context deadline = core::Context::Background().WithTimeout(kMaintenanceModeDeadline);
  if (!WebDB->Exec("UPDATE site_controls SET maintenance=?,revision=revision+1,updated_at=? WHERE "
                   "domain_id=?",
                   *maintenance ? 1 : 0, clock->Now().Unix(), *id)) {
    WriteError(w, 500, "cannot save maintenance mode");
    return;
  }
  if (auto st = installer::ReconcileWebsites(deadline, *WebDB); !st) {
    // The revision is set back instead of raised again, so the client can retry with the number it
    // sent.
    bool recovered =
        WebDB
            ->Exec("UPDATE site_controls SET maintenance=?,revision=? WHERE domain_id=?",
                   stored_flag ? 1 : 0, stored_revision, *id)
            .has_value();
    // The host follows the row. If the row could not be restored, another reconcile would push the
    // new flag again, so it is skipped.
    if (recovered) {
      recovered = installer::ReconcileWebsites(
                      core::Context::Background().WithTimeout(kMaintenanceRecoveryDeadline), *WebDB)
                      .has_value();
    }
    WriteError(w, 500,
               "maintenance change failed: " + st.error().message() +
                   (recovered ? "" : std::string(kRollbackAttention)));
    return;
  }
  if (Dash != nullptr) {
    Dash->AuditLog(r, auth::UserIDFromContext(r),
                   *maintenance ? "maintenance_on" : "maintenance_off", "domain", site->domain);
  }
  // Read again so that the answer carries the raised revision and an `applied` value taken from
  // the file as it is now.
  auto fresh = ReadSiteControls(*WebDB, *id);
  if (!fresh) {
    WriteError(w, 404, "website not found");
    return;
  }
  WriteJSON(w, 200, true, ControlsJson(*fresh), "");
}

void WebHandler::RestartSitePHP(http::ResponseWriter& w, http::Request& r) {
  auto id = WebsiteID(r);
  if (!id) {
    WriteError(w, 400, "invalid website id");
    return;
  }
  LiftRequestLimits(w);
  std::lock_guard host_lock(hostProvisioningMu);
  std::string domain, runtime, version, status;
  bool provisioned = false;
  if (!WebDB
           ->QueryRow("SELECT domain, COALESCE(runtime_username,''), COALESCE(php_version,''), "
                      "status, EXISTS(SELECT 1 FROM site_provisioning WHERE site_id=domains.id "
                      "AND state='ready') FROM domains WHERE id=?",
                      *id)
           .Scan(domain, runtime, version, status, provisioned)) {
    WriteError(w, 404, "website not found");
    return;
  }
  if (runtime.empty() || !provisioned || status != "active") {
    WriteError(w, 409, "restart requires an active dedicated runtime");
    return;
  }
  // Passing the stored version makes this a restart: the runtime is stopped and started on the
  // same build.
  if (auto st = installer::ChangeSitePHP(core::Context::Background().WithTimeout(kRestartDeadline),
                                         *id, runtime, version);
      !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  if (Dash != nullptr) {
    Dash->AuditLog(r, auth::UserIDFromContext(r), "restart_php", "domain", domain);
  }
  WriteJSON(w, 200, true, core::Json{{"status", "restarted"}}, "");
}

}  // namespace yolvanex::handlers
