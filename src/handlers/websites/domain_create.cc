// Website creation: the row first, then the host, then the served
// configuration; a failed host step leaves the website suspended with its
// provisioning marked failed, to be deleted before the name is used again.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/identity.h"
#include "core/context.h"
#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/dns/handlers.h"
#include "handlers/dns/name_overlap.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/domain_record.h"
#include "handlers/websites/handlers.h"
#include "http/request.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// Host provisioning, the reconcile and the DNS step share it.
constexpr auto kDomainCreateDeadline = 90s;
// The rollback gets a time budget of its own, because the creation deadline may be nearly spent by
// the time the snapshot step fails.
constexpr auto kRollbackReconcileDeadline = 30s;

// The body is the whole website record plus two switches. Of the record, creation reads only
// domain, php_version, user_id and owner_username. A body without "dns" leaves the optional empty,
// which later counts as true.
struct CreateRequest {
  db::Domain site;
  std::optional<bool> dns;
  bool local_mail = false;
};

}  // namespace

void WebHandler::CreateDomain(http::ResponseWriter& w, http::Request& r) {
  createIsolatedDomain(w, r);
}

// Refusals before the commit leave no website row behind. After it the row stays whatever happens,
// and a failed step goes through `fail`, which suspends the website and stores the reason. The DNS
// step comes last and cannot fail the creation.
void WebHandler::createIsolatedDomain(http::ResponseWriter& w, http::Request& r) {
  CreateRequest req;
  core::JsonFields fields;
  BindDomainFields(fields, req.site).Bind("dns", &req.dns).Bind("local_mail", &req.local_mail);
  auto body = http::ReadBody(r, kDomainBodyLimit);
  if (!body || !fields.Decode(*body)) {
    WriteError(w, 400, "invalid request");
    return;
  }
  // " Example.COM " becomes "example.com" here. The duplicate check, the overlap checks, the row
  // and the site path all use this form, so they agree on one spelling.
  const std::string domain = core::ToLowerASCII(core::TrimSpace(req.site.domain));
  if (!installer::validDomain(domain)) {
    WriteError(w, 400, "invalid domain name");
    return;
  }
  const std::string php = req.site.php_version.empty() ? "8.4" : req.site.php_version;
  if (!installer::supportedPHPVersion(php)) {
    WriteError(w, 400, "supported PHP versions: 8.2, 8.3, 8.4");
    return;
  }
  const std::optional<int64_t> caller = auth::UserIDFromContext(r);
  if (!caller) {
    WriteError(w, 401, "unauthorized");
    return;
  }
  if (WebDB == nullptr || SystemDB == nullptr) {
    WriteError(w, 500, "store unavailable");
    return;
  }
  // What follows can take far longer than the server's write limit; the
  // client must hear how it ended.
  LiftRequestLimits(w);
  // Taken after the checks that need no store, and held until the answer is written. UpdateDomain
  // and DeleteDomain take the same mutex, so none of them can change a website between the
  // duplicate check and the insert below.
  std::lock_guard host_lock(hostProvisioningMu);

  const bool admin = auth::RoleFromContext(r) == "admin";
  int64_t owning = *caller;
  // A user_id sent by anyone but an administrator is ignored, as is zero or a negative one.
  if (admin && req.site.user_id > 0) owning = req.site.user_id;
  auto owner = ensureHostingAccount(owning);
  if (!owner) {
    WriteError(w, 400, owner.error().message());
    return;
  }
  // Naming another hosting account is for administrators. The account's own user_id then replaces
  // `owning`, so that the row's user and owner name belong together: a body with user_id 5 and the
  // owner name of user 9 creates a website for user 9.
  if (!req.site.owner_username.empty() && req.site.owner_username != *owner) {
    if (!admin) {
      WriteError(w, 403, "you may only create websites for your own account");
      return;
    }
    auto st = WebDB
                  ->QueryRow("SELECT user_id FROM hosting_accounts WHERE owner_username = ?",
                             req.site.owner_username)
                  .Scan(owning);
    if (!st) {
      WriteError(w, st.error().Is(core::ErrorKind::kNoRows) ? 400 : 500,
                 st.error().Is(core::ErrorKind::kNoRows) ? "select a registered hosting account"
                                                         : st.error().message());
      return;
    }
    *owner = req.site.owner_username;
  }
  int64_t existing = 0;
  // A count that cannot be read is refused like a duplicate, since going on could create a second
  // website for the name.
  if (!WebDB->QueryRow("SELECT COUNT(*) FROM domains WHERE domain = ?", domain).Scan(existing) ||
      existing > 0) {
    WriteError(w, 409, "website already exists or cannot be checked");
    return;
  }
  if (!admin && (websiteOverlapsAnotherAccount(*WebDB, domain, owning) ||
                 (DNS != nullptr && DNS->overlapsZoneOfAnotherAccount(domain, owning)))) {
    WriteError(w, 409, "this name overlaps a website or DNS zone of another account");
    return;
  }
  auto runtime = reserveRuntimeName(owning, *owner);
  if (!runtime) {
    WriteError(w, 500, runtime.error().message());
    return;
  }

  db::Domain site{.domain = domain,
                  .owner_username = *owner,
                  .owner_home_dir = "/home/" + *owner,
                  .runtime_username = *runtime,
                  .php_version = php,
                  .user_id = owning,
                  .status = "suspended",
                  .created_at = clock->Now()};
  site.updated_at = site.created_at;
  {
    // The document root contains the row's id, which exists only after the insert. The row
    // therefore starts with an empty path that is filled in before the commit, so other
    // connections do not see a website without one.
    auto tx = WebDB->Begin();
    if (!tx) {
      WriteError(w, 500, tx.error().message());
      return;
    }
    auto inserted = tx->Exec(
        "INSERT INTO domains (domain, document_root, owner_username, owner_home_dir, "
        "runtime_username, php_version, user_id, status, created_at, updated_at) "
        "VALUES (?, '', ?, ?, ?, ?, ?, 'suspended', ?, ?)",
        site.domain, site.owner_username, site.owner_home_dir, site.runtime_username,
        site.php_version, site.user_id, site.created_at, site.updated_at);
    if (!inserted) {
      WriteError(w, 409, inserted.error().message());
      return;
    }
    site.id = inserted->last_insert_id;
    site.document_root = installer::SiteRoot(site.id, site.domain) + "/public_html";
    // Both statements run while the list is built, before the first result is looked at. A failure
    // of either one returns before the commit.
    for (auto st : {tx->Exec("UPDATE domains SET document_root = ? WHERE id = ?",
                             site.document_root, site.id),
                    tx->Exec("INSERT INTO site_provisioning (site_id, state) VALUES (?, "
                             "'provisioning')",
                             site.id)}) {
      if (!st) {
        WriteError(w, 500, st.error().message());
        return;
      }
    }
    if (auto st = tx->Commit(); !st) {
      WriteError(w, 500, st.error().message());
      return;
    }
  }

  // Not tied to the request: a client that leaves does not cut the host
  // work short.
  const core::Context deadline = core::Context::Background().WithTimeout(kDomainCreateDeadline);
  // Serves the failures after the commit. The results of its two updates are dropped, because the
  // caller is about to hear of the original error anyway. The message names the id, as the website
  // must be deleted before its name can be used again.
  auto fail = [&](const core::Error& err) {
    (void)WebDB->Exec("UPDATE domains SET status = 'suspended' WHERE id = ?", site.id);
    (void)WebDB->Exec("UPDATE site_provisioning SET state = 'failed', error = ? WHERE site_id = ?",
                      err.message(), site.id);
    WriteError(w, 500,
               fmt::format("website {} provisioning failed: {}; delete this suspended website "
                           "before retrying",
                           site.id, err.message()));
  };
  if (auto st = installer::ProvisionSite(deadline, site.id, site.runtime_username, site.domain,
                                         site.php_version);
      !st) {
    fail(st.error());
    return;
  }
  // As above, both updates have run before either is checked. If only the second fails, `fail`
  // turns the 'ready' state back into 'failed'.
  for (auto st :
       {WebDB->Exec("UPDATE site_provisioning SET state = 'ready', error = NULL WHERE site_id = ?",
                    site.id),
        WebDB->Exec("UPDATE domains SET status = 'active' WHERE id = ?", site.id)}) {
    if (!st) {
      fail(st.error());
      return;
    }
  }
  site.status = "active";
  if (auto st = installer::ReconcileWebsites(deadline, *WebDB); !st) {
    fail(st.error());
    return;
  }
  // The website is already in the served configuration at this point, and `fail` only changes
  // rows. Suspending it and reconciling again takes it out of service first.
  if (auto st = snapshotNewSiteConfigurations(site.id, site.domain, site.document_root,
                                              site.runtime_username, *caller, site.php_version);
      !st) {
    (void)WebDB->Exec("UPDATE domains SET status = 'suspended' WHERE id = ?", site.id);
    (void)installer::ReconcileWebsites(
        core::Context::Background().WithTimeout(kRollbackReconcileDeadline), *WebDB);
    fail(core::Errorf("configuration snapshot initialization: {}", st.error()));
    return;
  }
  if (Dash != nullptr) Dash->AuditLog(r, caller, "create", "domain", site.domain);

  // The outcome is reported next to the website record and does not change the 200 status: a
  // website whose DNS is still pending has been created all the same.
  const DNSProvisioning dns =
      websiteDNSStep(deadline, site, req.dns.value_or(true), req.local_mail);
  if (dns.state != "skipped" && Dash != nullptr) {
    Dash->AuditLog(r, caller, "dns_provision_" + dns.state, "dns_zone", site.domain);
  }
  site.naming_scheme.clear();
  core::Json answer = DomainJson(site);
  answer["dns_provisioning"] = core::Json{{"state", dns.state}, {"message", dns.message}};
  WriteJSON(w, 200, true, std::move(answer), "");
}

// Gives "skipped" when DNS was not wanted and "pending" when there is no DNS handler to ask.
// Otherwise the state and message of the DNS handler are passed on as they are.
WebHandler::DNSProvisioning WebHandler::websiteDNSStep(const core::Context& deadline,
                                                       const db::Domain& site, bool wanted,
                                                       bool local_mail) {
  if (!wanted) return {.state = "skipped", .message = "Local DNS was not requested."};
  if (DNS == nullptr) {
    return {.state = "pending",
            .message = "Website created; configure authoritative DNS in the website DNS tab."};
  }
  ZoneProvisioning zone = DNS->provisionWebsiteDNS(deadline, site.domain, site.user_id, local_mail);
  return {.state = std::move(zone.state), .message = std::move(zone.message)};
}

}  // namespace yolvanex::handlers
