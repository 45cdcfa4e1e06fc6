/*
 * Serves the dashboard's read-only answers by combining counts from the stores, facts about the
 * host and the watchdog's findings into JSON written through WriteJSON. A missing store, a failed
 * query or an unreadable figure shrinks the answer to zeros, empty lists or absent keys. The
 * landing answer is narrowed by the caller's identity. The service list takes its configured
 * components from a setting or else from the installer's jobs, probes them, and completes the
 * installation record in the same pass, so that record is turned into JSON last.
 */
#include "handlers/dashboard/handlers.h"

#include <map>

#include "auth/environment.h"
#include "auth/identity.h"
#include "auth/settings.h"
#include "core/gotime.h"
#include "core/returning_arena.h"
#include "handlers/audit_rows.h"
#include "handlers/common.h"
#include "handlers/dashboard/host_facts.h"
#include "handlers/dashboard/service_status.h"
#include "handlers/databases/handlers.h"
#include "watchdog/resource_checks.h"
#include "watchdog/watchdog.h"

namespace yolvanex::handlers {

namespace {

// The number of rows asked for, not promised: a row that cannot be read is dropped without a
// replacement.
constexpr int64_t kRecentAuditRows = 10;
// Matched in two ways: anywhere in a line for the latest job, but as the exact end of "[component]
// " plus this text for a component.
constexpr std::string_view kScaffoldMark = "completed successfully (scaffold)";

// One count query; 0 when there is no store or the query fails.
template <typename... Args>
int64_t Count(db::DB* store, std::string_view sql, const Args&... args) {
  int64_t n = 0;
  // The null test comes first, so the short circuit keeps the query off a missing store.
  if (store == nullptr || !store->QueryRow(sql, args...).Scan(n)) return 0;
  return n;
}

// Chosen when the program is compiled, so it names the build's target: a 32-bit x86 build on a
// 64-bit host still says "386".
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "";
#endif
}

// Keys appear in the order they are inserted, which is why the hidden detail is tested twice, on
// either side of the processor count.
core::Json ServerInfo() {
  core::Json info = {{"hostname", serverHostname()}};
  const bool hidden = auth::NoTechBanner();
  if (!hidden) {
    info["os"] = "linux";
    if (!BuildArch().empty()) info["arch"] = BuildArch();
  }
  info["cpus"] = hostCPUs();
  if (!hidden) {
    if (const uint64_t mb = hostMemoryMB(); mb != 0) info["memory_mb"] = mb;
    // The cast drops the fraction, so an uptime under one second counts as unknown and leaves the
    // key out.
    if (const auto up = static_cast<int64_t>(hostUptimeSeconds()); up != 0) {
      info["uptime_seconds"] = up;
    }
  }
  return info;
}

// A settings value holding a JSON list of texts; nothing when it is unset,
// unreadable or no such list.
std::optional<std::vector<std::string>> SettingList(db::DB* system, std::string_view key) {
  if (system == nullptr) return std::nullopt;
  auto value = auth::GetSetting(*system, key);
  if (!value) return std::nullopt;
  core::Json list = core::Json::parse(*value, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> ids;
  // Text that does not parse becomes a discarded value, which is no array either, so it ends here
  // as an empty list.
  if (!list.is_array()) return ids;
  for (const core::Json& id : list) {
    // One element of another type voids the whole list: ["nginx", 5] gives an empty list, not one
    // with nginx.
    if (!id.is_string()) return std::vector<std::string>{};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

installationHistory serviceInstallationHistory(db::DB* system, const core::Context&) {
  installationHistory h;
  if (system == nullptr) {
    h.record.status = "unavailable";
    return h;
  }
  // The highest id is the latest job whatever its status. With no row the record keeps its
  // defaults, "no_jobs" and id 0.
  if (auto rows = system->Query(
          "SELECT id, status, completed_at FROM installer_jobs ORDER BY id DESC LIMIT 1");
      rows && rows->Next()) {
    h.record.job_id = rows->Int64(0);
    h.record.status = std::string(rows->Text(1));
    // The completion time as the store holds it, not re-formatted.
    if (!rows->IsNull(2)) h.record.finished_at = std::string(rows->Text(2));
  }
  if (h.record.job_id != 0) {
    h.record.log_count =
        Count(system, "SELECT COUNT(*) FROM installer_job_logs WHERE job_id = ?", h.record.job_id);
    // instr gives a position from 1, or 0 when the text is absent: in "[nginx] completed
    // successfully (scaffold)" the mark starts at 9. One such line is enough to set the flag.
    h.record.scaffold =
        Count(system,
              "SELECT COUNT(*) FROM installer_job_logs WHERE job_id = ? AND instr(line, ?) > 0",
              h.record.job_id, kScaffoldMark) > 0;
  }
  // Each completed component once, with the latest job that completed it.
  auto rows = system->Query(
      "SELECT c.component_id, EXISTS (SELECT 1 FROM installer_job_logs l WHERE l.job_id = "
      "c.job_id AND l.line = '[' || c.component_id || '] ' || ?) FROM (SELECT component_id, "
      "MAX(job_id) AS job_id FROM installer_job_components WHERE status = 'completed' "
      "GROUP BY component_id) c",
      kScaffoldMark);
  if (rows) {
    while (rows->Next()) {
      const std::string id(rows->Text(0));
      h.completed.push_back(id);
      // The query compares the whole line, so "[mariadb] completed successfully (scaffold) later"
      // leaves mariadb false here.
      h.scaffold[id] = rows->Int64(1) != 0;
    }
    // A walk cut short by an error empties both containers together, so no caller takes a partial
    // list for the full one. The record read earlier stays.
    if (!rows->Err()) {
      h.completed.clear();
      h.scaffold.clear();
    }
  }
  return h;
}

core::Json ToJson(const serviceInstallation& s) {
  core::Json j = core::Json::object();
  // Id 0 leaves the key out, which ServerStatus relies on to withhold the job from other roles.
  if (s.job_id != 0) j["job_id"] = s.job_id;
  j["status"] = s.status;
  if (!s.finished_at.empty()) j["finished_at"] = s.finished_at;
  j["log_count"] = s.log_count;
  j["scaffold"] = s.scaffold;
  j["missing"] = s.missing;
  return j;
}

void DashboardHandler::InstallStatus(http::ResponseWriter& w, http::Request&) {
  WriteJSON(w, 200, true,
            core::Json::object({{"install_completed", EffectiveInstallCompleted(SystemDB)}}), "");
}

void DashboardHandler::Index(http::ResponseWriter& w, http::Request& r) {
  // Without an identity the caller is 0 and no administrator, so the narrowed queries below look
  // for rows of account 0.
  const int64_t caller = auth::UserIDFromContext(r).value_or(0);
  // The host's activity is the administrators' to see: anyone else gets the
  // same answer made of its own account, websites, mailboxes and actions,
  // without the watchdog's findings.
  const bool admin = auth::RoleFromContext(r).value_or("") == "admin";
  // An administrator's answer carries the watchdog's summary, which grows
  // with its event ring (core/returning_arena.h).
  std::optional<core::ReturningArenaScope> memory;
  // Declared before the JSON values so that it is destroyed after them. Its condition has to match
  // that of the watchdog block below.
  if (admin && Watchdog != nullptr) memory.emplace();
  // The right to all databases is judged apart from the role, so a plain account may hold it.
  // Otherwise an instance both owned and shared counts once, because the two tests are joined by
  // OR over one table.
  const int64_t databases =
      databaseAdmin(r) ? Count(DatabaseDB, "SELECT COUNT(*) FROM db_instances")
                       : Count(DatabaseDB,
                               "SELECT COUNT(*) FROM db_instances WHERE user_id = ? OR id IN "
                               "(SELECT instance_id FROM db_access WHERE user_id = ?)",
                               caller, caller);
  // Both branches give the same keys in the same order. A mailbox is matched to its account
  // through its mail domain, hence the join.
  core::Json counts =
      admin
          ? core::Json{{"users", Count(SystemDB, "SELECT COUNT(*) FROM users")},
                       {"domains", Count(WebDB, "SELECT COUNT(*) FROM domains")},
                       {"databases", databases},
                       {"mailboxes", Count(MailDB, "SELECT COUNT(*) FROM mailboxes")}}
          : core::Json{
                {"users", Count(SystemDB, "SELECT COUNT(*) FROM users WHERE id = ?", caller)},
                {"domains", Count(WebDB, "SELECT COUNT(*) FROM domains WHERE user_id = ?", caller)},
                {"databases", databases},
                {"mailboxes", Count(MailDB,
                                    "SELECT COUNT(*) FROM mailboxes m JOIN mail_domains d ON "
                                    "d.id = m.mail_domain_id WHERE d.user_id = ?",
                                    caller)}};

  core::Json recent = core::Json::array();
  if (SystemDB != nullptr) {
    auto rows = admin ? newestAuditLogs(*SystemDB, kRecentAuditRows, 0)
                      : newestAuditLogsOf(*SystemDB, caller, kRecentAuditRows);
    // A failed read leaves recent_logs an empty array and does not fail the answer.
    if (rows) {
      for (const db::AuditLog& row : *rows) recent.push_back(AuditLogJSON(row));
    }
  }

  core::Json data = {{"counts", counts}, {"server_info", ServerInfo()}, {"recent_logs", recent}};
  if (const std::string ip = serverPublicIPOrEmpty(); !ip.empty()) data["public_ip"] = ip;
  if (Watchdog != nullptr && admin) {
    const watchdog::StatusSummary summary = Watchdog->Summary();
    int64_t total_heal = 0;
    for (const auto& [name, stats] : summary.stats) total_heal += stats.total_heal_actions;
    core::Json sorted = core::Json::array();
    for (const watchdog::CheckStats& stats : Watchdog->SortedStats()) {
      sorted.push_back(watchdog::ToJson(stats));
    }
    // Converted once, so that tick_interval below is the same text as in the summary.
    const core::Json summary_json = watchdog::ToJson(summary);
    data["watchdog"] = summary_json;
    data["watchdog_stats"] = core::SortedObject({{"running", summary.running},
                                                 {"tick_interval", summary_json["tick_interval"]},
                                                 {"total_heal", total_heal},
                                                 {"stats_sorted_newest_fail_first", sorted}});
  }
  // Sorts the top-level keys; counts and server_info inside keep their insertion order.
  WriteJSON(w, 200, true, core::SortedObject(data), "");
}

void DashboardHandler::ServerStatus(http::ResponseWriter& w, http::Request& r) {
  const core::Context& ctx = r.context();
  std::vector<std::string> configured =
      SettingList(SystemDB, "installed_components").value_or(std::vector<std::string>{});
  installationHistory history = serviceInstallationHistory(SystemDB, ctx);
  // An unset, malformed or empty setting looks the same here and falls back to the jobs. A setting
  // with entries replaces their list entirely and is not merged with it.
  if (configured.empty()) {
    configured.insert(configured.end(), history.completed.begin(), history.completed.end());
  }
  std::vector<serviceStatus> services = collectServiceStatus(ctx, configured);

  const std::vector<std::string> disabled =
      SettingList(SystemDB, "disabled_components").value_or(std::vector<std::string>{});
  // Disabling hides a service only when it is neither configured nor active, so a disabled redis
  // that still runs stays in the list.
  std::erase_if(services, [&](const serviceStatus& s) {
    return std::find(disabled.begin(), disabled.end(), s.id) != disabled.end() && !s.configured &&
           s.status != "active";
  });
  core::Json list = core::Json::array();
  for (serviceStatus& s : services) {
    const auto it = history.scaffold.find(s.id);
    // Taken from the jobs even when the setting decides what is configured, so an unconfigured
    // service can still carry the mark.
    s.scaffold = it != history.scaffold.end() && it->second;
    if (s.configured && !s.installed && s.status == "not_installed") {
      history.record.missing.push_back(s.id);
    }
    list.push_back(ToJson(s));
  }
  // Only the id is withheld; the status, log count and missing components stay visible to other
  // roles.
  if (auth::RoleFromContext(r).value_or("") != "admin") history.record.job_id = 0;
  WriteJSON(w, 200, true,
            core::SortedObject({{"services", list},
                                {"installation", ToJson(history.record)},
                                {"last_checked", core::FormatRFC3339NanoLocal(clock->Now())}}),
            "");
}

void DashboardHandler::RealtimeStats(http::ResponseWriter& w, http::Request&) {
  // A failed reading is shown as 0, which a client cannot tell from an idle processor.
  const double cpu = watchdog::ReadCPUUsage().value_or(0);
  const double memory = watchdog::readMeminfo().value_or(0);
  double disk = 0;
  const std::vector<watchdog::mountPoint> mounts = watchdog::dfMounts();
  // The root mount wins wherever it stands, else the first one listed: /boot at 20 and / at 55
  // give 55. No mounts give 0.
  if (!mounts.empty()) {
    disk = mounts.front().UsePct;
    for (const watchdog::mountPoint& m : mounts) {
      if (m.Path == "/") {
        disk = m.UsePct;
        break;
      }
    }
  }
  WriteJSON(w, 200, true,
            core::SortedObject({{"cpu_usage", cpu},
                                {"memory_usage", memory},
                                {"disk_usage", disk},
                                {"uptime", hostUptimeSeconds()}}),
            "");
}

}  // namespace yolvanex::handlers
