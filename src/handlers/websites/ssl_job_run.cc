// The task of one certificate job: under the host provisioning lock it
// serves the site's challenge, has certbot issue the certificate and, for a
// real run, serves it and shakes hands with it; every step leaves a log line
// in the store and the outcome ends up in the job's row.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/gotime.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/ssl_handshake.h"
#include "installer/certificates/certificate_issue.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kJobDeadline = 600s;

}  // namespace

void WebHandler::runWebsiteSSL(int64_t job_id, int64_t site_id, std::string email, bool dry_run) {
  // Once shut-down has begun the job writes nothing more: its row stays
  // "running" for the next start to close.
  const core::Context& released = ssl_tasks_->released();
  std::mutex log_mu;
  std::optional<core::Error> log_failure;
  const installer::LogFunc log = [&](std::string_view level, std::string_view message) {
    std::lock_guard lock(log_mu);
    if (released.Done()) return;
    auto st =
        WebDB->Exec("INSERT INTO ssl_job_logs(job_id,level,message,created_at) VALUES (?,?,?,?)",
                    job_id, level, message, core::FormatRFC3339(clock->Now()));
    if (!st) log_failure = st.error();
  };

  log("info", "Certificate operation persisted; waiting for host provisioning lock.");
  std::lock_guard host_lock(hostProvisioningMu);
  if (released.Done()) return;
  const core::Context deadline = released.WithTimeout(kJobDeadline);

  core::Status outcome = [&]() -> core::Status {
    std::string domain, root;
    std::optional<std::string> status;
    if (auto st =
            WebDB
                ->QueryRowContext(
                    deadline, "SELECT domain,document_root,status FROM domains WHERE id=?", site_id)
                .Scan(domain, root, status);
        !st) {
      return st;
    }
    if (status.value_or("") != "active") return core::Fail("website is no longer active");
    log("info", "Preparing real OpenLiteSpeed HTTP challenge configuration.");
    if (auto st = installer::ReconcileWebsites(deadline, *WebDB); !st) return st;
    if (auto st = installer::IssueWebsiteCertificate(deadline, domain, root, email, dry_run, log);
        !st) {
      return st;
    }
    if (dry_run) return core::Ok();
    log("info", "Installing verified certificate in the website's SNI configuration.");
    if (auto st = installer::ReconcileWebsites(deadline, *WebDB); !st) return st;
    if (auto st = verifyLiveHTTPS(deadline, domain); !st) return st;
    log("ok",
        "Live HTTPS handshake verified with a publicly trusted certificate for " + domain + ".");
    return core::Ok();
  }();
  deadline.Cancel();
  if (released.Done()) return;

  if (outcome) {
    std::lock_guard lock(log_mu);
    if (log_failure) {
      outcome = core::Fail("certificate logs could not be persisted: {}", *log_failure);
    }
  }
  std::string final_status = "completed", error;
  if (!outcome) {
    final_status = "failed";
    error = outcome.error().message();
    log("error", error);
  } else {
    log("ok", "Certificate operation completed successfully.");
  }
  std::lock_guard lock(log_mu);
  if (released.Done()) return;
  (void)WebDB->Exec("UPDATE ssl_jobs SET status=?,error=?,finished_at=? WHERE id=?", final_status,
                    error, core::FormatRFC3339(clock->Now()), job_id);
}

}  // namespace yolvanex::handlers
