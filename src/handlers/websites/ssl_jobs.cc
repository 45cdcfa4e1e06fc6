// Certificate jobs of a website: the status with its log in pages, the
// request that records a job and starts its task, and the start-up recovery
// of jobs a previous process left running.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/mail_address.h"
#include "exec/command.h"
#include "exec/lookpath.h"
#include "handlers/common.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/ssl_site.h"
#include "http/request.h"
#include "installer/certificates/website_certificate.h"
#include "installer/webserver/web_server_config.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// The body holds three small fields.
constexpr size_t kIssueBodyLimit = 4 << 10;
constexpr size_t kMaxEmailBytes = 254;
constexpr auto kTimerCheckDeadline = 3s;
// A client pages by sending the returned next_after as its next "after": a job with 600 log lines
// takes three requests, of 250, 250 and 100 lines.
constexpr int kLogPage = 250;

constexpr std::string_view kAgreeFirst =
    "accept the Let's Encrypt Subscriber Agreement to continue";

// Whether certbot's renewal timer runs.
bool RenewalTimerActive(const core::Context& request) {
  const core::Context bounded = request.WithTimeout(kTimerCheckDeadline);
  // Only success or failure counts here. An error from the command reads as false too, so false
  // does not tell a stopped timer from a check that could not be made.
  const bool active = exec::RunCommand(bounded, {.program = "systemctl",
                                                 .args = {"is-active", "--quiet", "certbot.timer"}})
                          .has_value();
  bounded.Cancel();
  return active;
}

// Whether the site's managed web-server file serves this certificate.
bool HTTPSConfigured(std::string_view domain, std::string_view cert_path) {
  const std::string file =
      std::string(installer::kManagedConfigDir) + "/" + std::string(domain) + ".conf";
  // A file that cannot be read becomes empty text, which holds no certFile entry, so the answer is
  // false rather than an error. The test covers what the file says, not what the running web
  // server has loaded.
  const std::string text = core::ReadFile(file).value_or("");
  return text.find("certFile " + std::string(cert_path)) != std::string::npos;
}

}  // namespace

// The id column is compared as text, so "7" finds website 7 while "07" can match only a domain. A
// missing row and a database failure both come back as the error from Scan; the two handlers below
// answer either with 404.
core::Result<sslSite> lookupSSLSite(db::DB& web, const core::Context& ctx, std::string_view id) {
  sslSite site;
  // These columns may be NULL, which a plain string could not tell apart. A NULL status ends up as
  // "", so such a website counts as inactive.
  std::optional<std::string> domain, root, status;
  auto st = web.QueryRowContext(
                   ctx,
                   "SELECT id,domain,document_root,status FROM domains WHERE CAST(id AS TEXT)=? "
                   "OR domain=?",
                   id, id)
                .Scan(site.id, domain, root, status);
  if (!st) return std::unexpected(st.error());
  site.domain = domain.value_or("");
  site.document_root = root.value_or("");
  site.status = status.value_or("");
  return site;
}

void WebHandler::GetSSL(http::ResponseWriter& w, http::Request& r) { websiteSSLStatus(w, r); }
void WebHandler::IssueSSL(http::ResponseWriter& w, http::Request& r) { startWebsiteSSL(w, r); }

void WebHandler::websiteSSLStatus(http::ResponseWriter& w, http::Request& r) {
  auto site = lookupSSLSite(*WebDB, r.context(), r.PathValue("id"));
  if (!site) {
    WriteError(w, 404, "website not found");
    return;
  }
  // There are three outcomes to keep apart: an error, success without a certificate, and success
  // with one. An error does not fail the request; its text goes out as certificate_error in a 200
  // answer.
  auto certificate = installer::ReadWebsiteCertificate(site->domain, site->document_root, *clock);
  const bool certbot_installed = exec::LookPath("certbot").has_value();
  const bool timer_active = RenewalTimerActive(r.context());

  core::Json job = nullptr;
  core::Json logs = core::Json::array();
  // A missing or malformed "after" counts as 0, which starts the log from its beginning.
  const int64_t after = core::Atoi(r.Query().Get("after")).value_or(0);
  int64_t next_after = after;
  int64_t job_id = 0;
  bool dry_run = false;
  std::string status, error, started_at;
  std::optional<std::string> finished_at;
  auto latest = WebDB
                    ->QueryRowContext(r.context(),
                                      "SELECT id,dry_run,status,error,started_at,finished_at FROM "
                                      "ssl_jobs WHERE domain_id=? ORDER BY id DESC LIMIT 1",
                                      site->id)
                    .Scan(job_id, dry_run, status, error, started_at, finished_at);
  // No row just means the website has never had a job: job stays null and logs stays an empty
  // array.
  if (!latest && !latest.error().Is(core::ErrorKind::kNoRows)) {
    WriteError(w, 500, latest.error().message());
    return;
  }
  if (latest) {
    job = core::Json{{"id", job_id},
                     {"dry_run", dry_run},
                     {"status", status},
                     {"error", error},
                     {"started_at", started_at},
                     {"finished_at", finished_at ? core::Json(*finished_at) : core::Json()}};
    auto rows = WebDB->Query(
        "SELECT id,level,message,created_at FROM ssl_job_logs WHERE job_id=? AND id>? ORDER BY "
        "id LIMIT ?",
        job_id, after, kLogPage);
    if (!rows) {
      WriteError(w, 500, rows.error().message());
      return;
    }
    while (rows->Next()) {
      int64_t id = 0;
      std::string level, message, created_at;
      if (auto st = rows->Scan(id, level, message, created_at); !st) {
        WriteError(w, 500, st.error().message());
        return;
      }
      logs.push_back(core::Json{
          {"id", id}, {"level", level}, {"message", message}, {"created_at", created_at}});
      // Rows come in ascending id order, so the last one read holds the highest id.
      next_after = id;
    }
    // Next also stops on a failure, so without this check a broken read would pass for a complete
    // page.
    if (auto st = rows->Err(); !st) {
      WriteError(w, 500, st.error().message());
      return;
    }
  }

  core::Json cert = nullptr;
  bool https_configured = false;
  // The first test is for a successful read, the second for a certificate being there at all.
  if (certificate && *certificate) {
    cert = installer::WebsiteCertificateJSON(**certificate);
    https_configured = HTTPSConfigured(site->domain, (*certificate)->cert_path);
  }
  WriteJSON(w, 200, true,
            core::SortedObject(core::Json{
                {"site_id", site->id},
                {"domain", site->domain},
                {"site_active", site->status == "active"},
                {"certbot_installed", certbot_installed},
                {"certificate", std::move(cert)},
                {"certificate_error", certificate ? "" : certificate.error().message()},
                {"https_configured", https_configured},
                {"renewal_timer_active", timer_active},
                {"job", std::move(job)},
                {"logs", std::move(logs)},
                {"next_after", next_after},
            }),
            "");
}

// Checks the request, the website and the host in that order and writes nothing until all have
// passed. The job row then comes before the thread, because the task logs and records its outcome
// under that row's id.
void WebHandler::startWebsiteSSL(http::ResponseWriter& w, http::Request& r) {
  std::string email;
  bool dry_run = false, agree_tos = false;
  core::JsonFields fields;
  fields.Bind("email", &email).Bind("dry_run", &dry_run).Bind("agree_tos", &agree_tos);
  auto body = http::ReadBody(r, kIssueBodyLimit);
  // An unreadable body, one that does not decode and a missing agreement share this one answer;
  // agree_tos starts false, so consent has to be sent explicitly.
  if (!body || !fields.Decode(*body) || !agree_tos) {
    WriteError(w, 400, kAgreeFirst);
    return;
  }
  email = std::string(core::TrimSpace(email));
  // The address is optional: an empty or blank one passes. The length is counted in bytes after
  // trimming, and exactly 254 is still accepted.
  if (!email.empty() && (email.size() > kMaxEmailBytes || !core::IsPlainMailAddress(email))) {
    WriteError(w, 400, "enter a valid contact email address");
    return;
  }
  auto site = lookupSSLSite(*WebDB, r.context(), r.PathValue("id"));
  if (!site) {
    WriteError(w, 404, "website not found");
    return;
  }
  // runWebsiteSSL tests this again once it holds the host lock, since the website may be
  // deactivated while the job waits.
  if (site->status != "active") {
    WriteError(w, 409, "activate the website before requesting a certificate");
    return;
  }
  if (!exec::LookPath("certbot") || ::geteuid() != 0) {
    WriteError(w, 503,
               "Certbot must be installed and the panel must have root provisioning access");
    return;
  }
  auto inserted = WebDB->Exec(
      "INSERT INTO ssl_jobs(domain_id,dry_run,status,started_at) VALUES (?,?,'running',?)",
      site->id, dry_run, core::FormatRFC3339(clock->Now()));
  // The insert is tried without first looking for a running job. Only when it fails does the count
  // decide whether the cause is reported as a conflict (409) or as a storage error (500).
  if (!inserted) {
    int64_t running = 0;
    const bool counted =
        WebDB
            ->QueryRow("SELECT COUNT(*) FROM ssl_jobs WHERE domain_id=? AND status='running'",
                       site->id)
            .Scan(running)
            .has_value();
    if (counted && running > 0) {
      WriteError(w, 409, "a certificate operation is already running for this website");
    } else {
      WriteError(w, 500, "could not persist certificate operation");
    }
    return;
  }
  const int64_t job_id = inserted->last_insert_id;
  // Counted before the answer, so that a shut-down right after it waits for
  // the task too; a daemon already shutting down leaves the row for the next
  // start to close.
  if (ssl_tasks_->Enter()) {
    // The thread outlives this request, so it captures copies of the values and nothing that
    // belongs to the request. It does use the handler itself, which must therefore stay alive
    // until Leave has been called.
    std::thread([this, job_id, site_id = site->id, email, dry_run] {
      runWebsiteSSL(job_id, site_id, email, dry_run);
      ssl_tasks_->Leave();
    }).detach();
  }
  WriteJSON(w, 202, true,
            core::SortedObject(
                core::Json{{"job_id", job_id}, {"status", "running"}, {"dry_run", dry_run}}),
            "");
}

// Releasing comes first: it ends the context that runWebsiteSSL checks before each write to the
// store, and the deadline its steps run under derives from it.
bool WebHandler::ReleaseStores(std::chrono::milliseconds limit) {
  return ssl_tasks_->ReleaseAndWait(limit);
}

// Has to run before this process starts jobs of its own: both statements match on status alone and
// would also close a job that is really running.
core::Status WebHandler::RecoverSSLJobs() {
  if (WebDB == nullptr) return core::Fail("web store unavailable");
  const std::string now = core::FormatRFC3339(clock->Now());
  // The log lines must come first, since they are selected by the status that the update below
  // changes; in the other order no row would match. If this insert fails, the jobs stay "running"
  // and a later call can still find them.
  if (auto logged = WebDB->Exec(
          "INSERT INTO ssl_job_logs (job_id, level, message, created_at) "
          "SELECT id, 'error', 'Panel restarted during certificate operation. Check certificate "
          "status before retrying.', ? FROM ssl_jobs WHERE status='running'",
          now);
      !logged) {
    return std::unexpected(logged.error());
  }
  if (auto failed = WebDB->Exec(
          "UPDATE ssl_jobs SET status='failed',error='Panel restarted during certificate "
          "operation',finished_at=? WHERE status='running'",
          now);
      !failed) {
    return std::unexpected(failed.error());
  }
  return {};
}

}  // namespace yolvanex::handlers
