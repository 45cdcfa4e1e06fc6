/*
 * Settles the certificate jobs that a restart cut off: each row still marked running gets an error
 * line in its log and is then marked failed with a finish time.
 */
#include "core/gotime.h"
#include "handlers/web_handlers.h"

namespace yolvanex::handlers {

core::Status WebHandler::RecoverSSLJobs() {
  if (WebDB == nullptr) return core::Fail("web store unavailable");
  const std::string now = core::FormatRFC3339(clock->Now());
  // Logging comes first: it finds its jobs by status='running', which the update below clears.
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
