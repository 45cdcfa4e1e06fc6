// Website deletion: refused while mailboxes of the website's mail domain
// remain; the website leaves the served configuration first, then its host
// tree goes, then its rows.

#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/legacy_site_dir.h"
#include "handlers/websites/patterns.h"
#include "handlers/websites/site_config.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/web_server_config.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// The reconcile and the site removal share it.
constexpr auto kDomainDeleteDeadline = 60s;

}  // namespace

void WebHandler::DeleteDomain(http::ResponseWriter& w, http::Request& r) {
  deleteIsolatedDomain(w, r);
}

// Steps that can refuse without side effects on the host come first: the mailbox count, then the
// archiving of the configurations. The row is deleted last, so a failure on the way leaves it in
// place and the deletion can be requested again.
void WebHandler::deleteIsolatedDomain(http::ResponseWriter& w, http::Request& r) {
  auto id = core::Atoi(r.PathValue("id"));
  if (!id) {
    WriteError(w, 400, "invalid id");
    return;
  }
  if (WebDB == nullptr) {
    WriteError(w, 500, "web store unavailable");
    return;
  }
  LiftRequestLimits(w);
  std::lock_guard host_lock(hostProvisioningMu);
  // Both locks are held from the mailbox count to the deletion of the row. Code that needs the two
  // together must take them in this order, or two requests could wait for each other.
  std::lock_guard mail_lock(siteMailMu);

  std::string domain, document_root, status;
  // NULL and an empty name mean the same below: the website has no runtime user, and its files are
  // cleaned up by the legacy branch.
  std::optional<std::string> runtime;
  if (!WebDB
           ->QueryRow("SELECT domain, document_root, runtime_username, status FROM domains "
                      "WHERE id = ?",
                      *id)
           .Scan(domain, document_root, runtime, status)) {
    WriteError(w, 404, "website not found");
    return;
  }
  // Without a mail store there is nothing to count. With one, a count that fails refuses the
  // deletion, since the mailboxes might exist.
  if (MailDB != nullptr) {
    int64_t mailboxes = 0;
    if (!MailDB
             ->QueryRow("SELECT COUNT(*) FROM mailboxes m JOIN mail_domains d "
                        "ON d.id = m.mail_domain_id WHERE d.domain = ?",
                        domain)
             .Scan(mailboxes)) {
      WriteError(w, 503, "could not verify website mailboxes; deletion refused");
      return;
    }
    if (mailboxes > 0) {
      WriteError(w, 409,
                 "delete the website email accounts first to prevent orphaned mailboxes and "
                 "retained messages");
      return;
    }
  }
  // Not tied to the request: once the website leaves the served
  // configuration, a client that goes away must not stop the clean-up.
  const core::Context deadline = core::Context::Background().WithTimeout(kDomainDeleteDeadline);
  // The stored configuration record goes with the website's rows; its copy
  // in the file history must be complete before anything is removed.
  for (std::string_view kind : kConfigKinds) {
    auto path = configurationPath(*id, domain, document_root, runtime.value_or(""), "", kind);
    // A path that cannot be worked out becomes a failed status, so it stops the deletion with the
    // same answer as a failed archive.
    core::Status archived = path ? core::Ok() : core::Status(std::unexpected(path.error()));
    if (archived) {
      archived = archiveConfigurationHistory(siteConfigTarget{.id = *id,
                                                              .domain = domain,
                                                              .path = *path,
                                                              .root = document_root,
                                                              .runtime = runtime.value_or(""),
                                                              .kind = std::string(kind)});
    }
    if (!archived) {
      WriteError(
          w, 500,
          "could not retain configuration history before deletion: " + archived.error().message());
      return;
    }
  }

  if (auto st = WebDB->Exec("UPDATE domains SET status = 'suspended' WHERE id = ?", *id); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  // If the web server could not be brought in line, the earlier status is put back and nothing has
  // been removed. Failures after this point leave the website suspended, because its files may be
  // partly gone.
  if (auto st = installer::ReconcileWebsites(deadline, *WebDB); !st) {
    (void)WebDB->Exec("UPDATE domains SET status = ? WHERE id = ?", status, *id);
    WriteError(w, 500, "could not remove website routing: " + st.error().message());
    return;
  }

  if (!runtime.value_or("").empty()) {
    // The parent of the stored path is about to be removed, so the path must first be the one that
    // belongs to this id and domain. For a root ending in "/public_html", Dir gives the site's own
    // directory.
    if (!installer::IsSiteDocumentRoot(*id, domain, document_root)) {
      WriteError(w, 409, "unexpected website path; cleanup refused");
      return;
    }
    if (auto st = installer::RemoveSite(deadline, *id, *runtime, core::path::Dir(document_root));
        !st) {
      WriteError(w, 500, "site cleanup failed: " + st.error().message());
      return;
    }
  } else {
    std::optional<std::string> owner;
    const bool readable =
        WebDB->QueryRow("SELECT owner_username FROM domains WHERE id = ?", *id).Scan(owner) &&
        owner.has_value();
    // The path is rebuilt from the owner and domain and must equal the stored one: "owner1" and
    // "x.example" give /home/owner1/sites/x.example/public_html. Both parts are checked before
    // that, so neither can bring in extra path segments.
    if (!readable || !RE2::FullMatch(*owner, Patterns().linux_user_name) ||
        !installer::validDomain(domain) ||
        document_root != core::path::Join("/home", *owner, "sites", domain, "public_html")) {
      WriteError(w, 409, "unsafe legacy website path; cleanup refused");
      return;
    }
    auto removed = removeLegacySiteDir(*owner, domain);
    if (!removed) {
      WriteError(w, 500, removed.error().message());
      return;
    }
    // This is the outcome when a link or a plain file stands where a directory is expected. A
    // directory that is already missing counts as done, so a repeated deletion can get past this
    // step.
    if (*removed == LegacySiteCleanup::kUnsafe) {
      WriteError(w, 409, "unsafe legacy directory; cleanup refused");
      return;
    }
  }

  if (auto st = WebDB->Exec("DELETE FROM domains WHERE id = ?", *id); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  // A hand-made row may hold any name; only a valid one names a file here.
  if (installer::validDomain(domain)) {
    (void)::unlink(core::path::Join(installer::kManagedConfigDir, domain + ".conf").c_str());
  }
  WriteJSON(w, 200, true, core::Json{{"deleted", true}}, "");
}

}  // namespace yolvanex::handlers
