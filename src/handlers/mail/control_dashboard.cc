// The email-control dashboard of one website: its templates, sending
// switches, recent jobs and events with the job counts, its mailboxes with
// their last snapshot and the send worker's heartbeat. Reads only: no lock
// is taken, so a job may show as "dispatching".

#include <optional>
#include <string>
#include <utility>

#include "auth/identity.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/mail/handlers.h"
#include "mailcontrol/service.h"

namespace yolvanex::handlers {
namespace {

// Applies to the jobs and to the events separately, so an answer holds at most 100 of each.
constexpr int64_t kRecentRows = 100;
constexpr int64_t kMailboxRows = 200;
// A heartbeat older than this means the worker stopped or is stuck.
constexpr int64_t kHeartbeatFreshSeconds = 45;

// The rows of `sql` as a list of what `row` makes of each, or nothing when
// the query, a row or the walk fails.
template <typename MakeRow, typename... Args>
std::optional<core::Json> ReadList(db::DB& store, const core::Context& ctx, std::string_view sql,
                                   MakeRow row, const Args&... args) {
  // The arguments are bound to the placeholders in the order given, after the row maker in the
  // parameter list.
  auto rows = store.QueryContext(ctx, sql, args...);
  if (!rows) return std::nullopt;
  core::Json out = core::Json::array();
  while (rows->Next()) {
    std::optional<core::Json> item = row(*rows);
    // One unreadable row gives up the whole list, so the dashboard never shows an incomplete list
    // as if it were full.
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  // Next returns false both at the end of the rows and when reading breaks off. Without this check
  // a walk that failed after ten rows would pass for a list of ten.
  if (!rows->Err()) return std::nullopt;
  return out;
}

// Reads by position, so the order must match the outbox query in EmailControlDashboard. Times are
// kept as whole numbers here, not formatted as text.
std::optional<core::Json> OutboxRow(db::Rows& rows) {
  int64_t id = 0, template_id = 0, created_at = 0;
  std::string sender, recipient, status, detail;
  if (!rows.Scan(id, sender, recipient, template_id, status, detail, created_at)) {
    return std::nullopt;
  }
  return core::Json{{"id", id},
                    {"sender", sender},
                    {"recipient", recipient},
                    {"template_id", template_id},
                    {"status", status},
                    {"detail", detail},
                    {"created_at", created_at}};
}

// Tied in the same way to the column order of the events query.
std::optional<core::Json> EventRow(db::Rows& rows) {
  int64_t id = 0, actor = 0, target = 0, created_at = 0;
  std::string action, detail;
  if (!rows.Scan(id, actor, action, target, detail, created_at)) return std::nullopt;
  return core::Json{{"id", id},         {"actor", actor},   {"action", action},
                    {"target", target}, {"detail", detail}, {"created_at", created_at}};
}

// A mailbox without a snapshot arrives with its figures as 0 and the detail "awaiting watcher",
// because the query joins from the mailboxes and fills the gaps. A time of 0 thus means that
// nothing has been recorded yet.
std::optional<core::Json> SnapshotRow(db::Rows& rows) {
  std::string email, detail;
  int64_t messages = 0, unread = 0, used_bytes = 0, updated_at = 0;
  if (!rows.Scan(email, messages, unread, used_bytes, updated_at, detail)) return std::nullopt;
  return core::Json{{"email", email},           {"messages", messages},     {"unread", unread},
                    {"used_bytes", used_bytes}, {"updated_at", updated_at}, {"detail", detail}};
}

}  // namespace

// Gathers every part first and writes one answer at the end; the first part that fails ends the
// request with 503 and a text naming it, so no half-filled dashboard is sent.
void MailHandler::EmailControlDashboard(http::ResponseWriter& w, http::Request& r) {
  // controlSite answers refusals itself and returns a site only when both Control and MailDB are
  // set, which is why neither is tested for null below.
  auto site = controlSite(w, r);
  if (!site) return;
  const core::Context& ctx = r.context();

  auto templates = Control->Templates(ctx, site->domain);
  if (!templates) {
    WriteError(w, 503, "could not load templates");
    return;
  }
  core::Json template_list = core::Json::array();
  for (const mailcontrol::Template& t : *templates) {
    template_list.push_back(mailcontrol::TemplateJSON(t));
  }

  bool enabled = false, paused = false;
  auto switches = MailDB
                      ->QueryRowContext(ctx,
                                        "SELECT enabled, paused FROM mail_control WHERE "
                                        "domain_id = ?",
                                        site->domain)
                      .Scan(enabled, paused);
  // No row is a normal state, a site whose switches were never saved, and both then stay false.
  // Any other error must stop here, or a store failure would look like sending being switched off.
  if (!switches && !switches.error().Is(core::ErrorKind::kNoRows)) {
    WriteError(w, 503, "could not load settings");
    return;
  }

  // Filtering by owner as well as domain keeps rows recorded under a different owner of the same
  // mail domain out of sight. The newest ids come first, so the limit cuts off the oldest.
  auto jobs = ReadList(*MailDB, ctx,
                       "SELECT id, sender, recipient, template_id, status, detail, created_at "
                       "FROM mail_outbox WHERE domain_id = ? AND owner_id = ? ORDER BY id DESC "
                       "LIMIT ?",
                       OutboxRow, site->domain, site->owner, kRecentRows);
  if (!jobs) {
    WriteError(w, 503, "outbox unavailable");
    return;
  }

  auto events = ReadList(*MailDB, ctx,
                         "SELECT id, actor, action, target, detail, created_at FROM "
                         "mail_control_events WHERE domain_id = ? AND owner_id = ? ORDER BY id "
                         "DESC LIMIT ?",
                         EventRow, site->domain, site->owner, kRecentRows);
  if (!events) {
    WriteError(w, 503, "audit unavailable");
    return;
  }

  // Status → count, only for statuses that occur.
  core::Json counts = core::Json::object();
  // Counts all jobs, not only the listed ones: with 250 jobs the list stops at 100 while the
  // counts add up to 250. ReadList serves here for its error checks; the row maker fills `counts`
  // by reference and the returned list is not used.
  auto counted = ReadList(
      *MailDB, ctx,
      "SELECT status, COUNT(*) FROM mail_outbox WHERE domain_id = ? AND owner_id = ? GROUP BY "
      "status",
      [&counts](db::Rows& rows) -> std::optional<core::Json> {
        std::string status;
        int64_t n = 0;
        if (!rows.Scan(status, n)) return std::nullopt;
        counts[status] = n;
        // A null value still counts as a row that was read; an empty optional would make ReadList
        // stop and report failure.
        return core::Json();
      },
      site->domain, site->owner);
  if (!counted) {
    WriteError(w, 503, "counts unavailable");
    return;
  }

  // Every mailbox of the mail domain, active or not, with the figures the
  // worker last recorded for it.
  auto mailboxes = ReadList(
      *MailDB, ctx,
      "SELECT m.email, coalesce(s.messages, 0), coalesce(s.unread, 0), "
      "coalesce(s.used_bytes, 0), coalesce(s.updated_at, 0), CASE WHEN s.mailbox_id IS NULL "
      "THEN 'awaiting watcher' ELSE s.detail END FROM mailboxes m LEFT JOIN "
      "mail_control_snapshots s ON s.mailbox_id = m.id WHERE m.mail_domain_id = ? ORDER BY "
      "m.email LIMIT ?",
      SnapshotRow, site->domain, kMailboxRows);
  if (!mailboxes) {
    WriteError(w, 503, "mailbox monitoring unavailable");
    return;
  }

  // Without a health row this stays 0, far older than the limit below, so a worker that has never
  // reported shows as unhealthy.
  int64_t heartbeat = 0;
  std::string watcher_detail;
  auto health = MailDB
                    ->QueryRowContext(ctx,
                                      "SELECT heartbeat, detail FROM mail_control_health WHERE "
                                      "id = 1")
                    .Scan(heartbeat, watcher_detail);
  if (!health && !health.error().Is(core::ErrorKind::kNoRows)) {
    WriteError(w, 503, "watcher status unavailable");
    return;
  }
  // The comparison is strict: at time 1000 a heartbeat of 956 is fresh and one of 955 is not. Any
  // detail text also makes the worker unhealthy, however recent its heartbeat.
  const bool healthy =
      heartbeat > clock->Now().Unix() - kHeartbeatFreshSeconds && watcher_detail.empty();

  // Each optional list was checked above, so dereferencing is valid here, and they can be moved
  // because nothing reads them afterwards. `admin` only tells the page what the caller is; the
  // changing routes check the role themselves.
  WriteJSON(w, 200, true,
            core::SortedObject(core::Json{
                {"enabled", enabled},
                {"paused", paused},
                {"admin", auth::RoleFromContext(r) == "admin"},
                {"relay_ready", Control->Ready()},
                {"templates", std::move(template_list)},
                {"jobs", std::move(*jobs)},
                {"events", std::move(*events)},
                {"counts", core::SortedObject(counts)},
                {"mailboxes", std::move(*mailboxes)},
                {"watcher", core::SortedObject(core::Json{{"heartbeat", heartbeat},
                                                          {"healthy", healthy},
                                                          {"detail", watcher_detail}})}}),
            "");
}

}  // namespace yolvanex::handlers
