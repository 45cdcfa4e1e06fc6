/*
 * Turns the failure of a component's worker into a message and into advice on what to do next.
 * componentFailureMessage picks the most telling text available. componentRecovery searches an
 * error text for known phrases through Classify, copies the advice of the first matching category
 * and, for the web server, may put its own diagnostic commands in place. All of it rests on
 * constant tables and keeps no state, so the order of the categories and the spelling of their
 * phrases decide the result.
 */
#include "handlers/installer/recovery.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/gotext.h"

namespace yolvanex::handlers {

namespace {

// The views point at literals, so entries may be handed out by reference.
struct Category {
  std::string_view id;
  // Only the error is lowered before the search, so a phrase with a capital letter here would
  // never match.
  std::vector<std::string_view> texts;  // lower case
  std::string_view summary;
  std::array<std::string_view, 2> actions;
  std::vector<std::string_view> commands;
  // Off unless an entry sets it. Such an entry has broad phrases such as "config" that would
  // mislabel the failures of other components.
  bool web_server_only = false;
};

// Must equal the component id exactly; unlike the error text, the id is compared without lowering
// it.
constexpr std::string_view kWebServer = "openlitespeed";

// Tested in this order; the first whose text occurs in the lower-cased error
// decides, so the narrower causes come before "interrupted".
const Category kCategories[] = {
    {"worker_privileges",
     {"requires root", "a password is required", "not allowed to execute",
      "sudo:", "installer-worker.sh"},
     "The installer could not launch its privileged component worker.",
     {"Re-run the current official installer to refresh the worker helper and sudo rules.",
      "Inspect the reported launcher error, then use Retry Failed / Unfinished."},
     {}},
    {"package_lock",
     {"could not get lock", "unable to acquire", "is another process using it", "lock is held"},
     "Another package operation may be holding the package manager lock.",
     {"Wait for the other package operation to finish; do not delete lock files or interrupt it.",
      "Then use Retry Failed / Unfinished."},
     {}},
    {"package_state",
     {"dpkg was interrupted", "dpkg --configure -a", "unmet dependencies", "dependency problems"},
     "The package manager reports an incomplete configuration or dependency problem.",
     {"Inspect the package error and audit output. Have a server administrator repair the "
      "reported package state.",
      "Then use Retry Failed / Unfinished."},
     {"sudo dpkg --audit"}},
    {"repository_trust",
     {"fingerprint", "no_pubkey", "not signed", "signatures couldn't be verified",
      "certificate verification failed", "ssl certificate problem"},
     "Repository signing or TLS verification failed.",
     {"Check the server clock, CA certificates and repository signing key against the vendor's "
      "published values.",
      "Restore valid verification, then retry. Keep signature and TLS verification enabled."},
     {}},
    {"repository_access",
     {"temporary failure resolving", "could not resolve", "failed to fetch", "could not connect",
      "connection timed out", "curl: (", "does not have a release file", "unable to locate package",
      "no installation candidate"},
     "The package repository could not be reached or does not provide the requested package.",
     {"Check DNS, outbound HTTPS access and the repository URL for this server's OS version.",
      "Resolve the repository error, then use Retry Failed / Unfinished."},
     {}},
    {"disk_space",
     {"no space left on device", "disk quota exceeded"},
     "The worker reports insufficient storage.",
     {"Check available disk space and inodes; free space safely.",
      "Then use Retry Failed / Unfinished."},
     {"df -h", "df -i"}},
    {"port_conflict",
     {"address already in use", "failed to bind", "cannot bind"},
     "A listener could not bind its configured address.",
     {"Identify the process using the reported port and review service ownership before "
      "changing anything.",
      "Resolve the listener conflict, then retry."},
     {"sudo ss -ltnp"}},
    {"permissions",
     {"open system.db", "database is locked", "readonly database", "permission denied"},
     "The worker reports a database access or permission problem.",
     {"Inspect the reported path, permissions and database error. Repair only the affected "
      "resource.",
      "Then use Retry Failed / Unfinished."},
     {}},
    {"interrupted",
     {"timeout", "timed out", "cancelled", "canceled", "signal"},
     "The worker was interrupted or exceeded a time limit.",
     {"Inspect the installer log and process details for a stop request, timeout or resource "
      "problem.",
      "Resolve the interruption, then use Retry Failed / Unfinished."},
     {}},
    {"service_configuration",
     {"verification", "systemctl", "syntax", "configuration", "config", "lshttpd", "lsws"},
     "OpenLiteSpeed reports a configuration or service health failure.",
     {"Inspect the configuration test and service journal for the reported error.",
      "Correct the affected configuration or startup problem, then retry."},
     {},
     /*web_server_only=*/true},
};

// Kept outside the table, as an entry without phrases could never match there. componentRecovery
// compares its id by text, so renaming it means changing that test too.
const Category kUnknown = {
    "unknown",
    {},
    "The worker stopped. The exit code alone does not identify the cause.",
    {"Inspect the error details and installer log.",
     "Resolve the reported problem, then use Retry Failed / Unfinished. Healthy completed "
     "components are retained."},
    {}};

// What the web server's failures, known or not, are best looked at with.
constexpr std::array<std::string_view, 3> kWebServerCommands = {
    "sudo /usr/local/lsws/bin/openlitespeed -t", "sudo systemctl status lshttpd lsws --no-pager -l",
    "sudo journalctl -u lshttpd -u lsws -n 80 --no-pager"};

// Returns the first category with a phrase anywhere in the text, even inside a longer word. "Could
// not get lock: Permission denied" is a package_lock, since that entry stands before permissions;
// "Connection timed out" is repository_access for the same reason, not interrupted. The reference
// is to a constant and stays valid.
const Category& Classify(std::string_view component_id, std::string_view error_text) {
  const std::string lower = core::ToLowerASCII(error_text);
  for (const Category& category : kCategories) {
    // Skipped before its phrases are tried: "syntax error" is service_configuration for
    // openlitespeed but unknown for redis.
    if (category.web_server_only && component_id != kWebServer) continue;
    for (std::string_view text : category.texts) {
      if (lower.find(text) != std::string::npos) return category;
    }
  }
  // An empty error ends here too, as no phrase occurs in it.
  return kUnknown;
}

}  // namespace

// The keys are lower case while the fields are not. The actions are written in any case, but
// "commands" is left out when there are none, so a reader must accept that it is absent.
void to_json(core::Json& out, const installerRecovery& recovery) {
  out = core::Json::object();
  out["category"] = recovery.Category;
  out["summary"] = recovery.Summary;
  out["actions"] = recovery.Actions;
  if (!recovery.Commands.empty()) out["commands"] = recovery.Commands;
}

// The worker's own error wins and is returned trimmed but otherwise unchanged, without component
// or exit code. Next comes the end of its output: "redis", 4, a blank error and "boom\n" give
// "redis worker failed (exit 4): boom". If both are blank, a fixed sentence carries the exit code.
std::string componentFailureMessage(std::string_view component_id, int exit_code,
                                    std::string_view error_text, std::string_view output_tail) {
  if (auto error = core::TrimSpace(error_text); !error.empty()) return std::string(error);
  if (auto tail = core::TrimSpace(output_tail); !tail.empty()) {
    return fmt::format("{} worker failed (exit {}): {}", component_id, exit_code, tail);
  }
  return fmt::format(
      "{} worker stopped (exit {}) without reporting an error. Inspect the installer log and "
      "worker process details before retrying.",
      component_id, exit_code);
}

// The result owns copies of the texts, so it can outlive the call and be changed without touching
// the table.
installerRecovery componentRecovery(std::string_view component_id, std::string_view error_text) {
  const Category& category = Classify(component_id, error_text);
  installerRecovery out{
      .Category = std::string(category.id),
      .Summary = std::string(category.summary),
      .Actions = {std::string(category.actions[0]), std::string(category.actions[1])},
      .Commands = {category.commands.begin(), category.commands.end()}};
  // The component is tested as well because "unknown" can come from any of them, and only the web
  // server has these commands. Its other failures keep their category's own, such as "sudo ss
  // -ltnp" for a port conflict.
  const bool web_server_advice = category.id == "service_configuration" || category.id == "unknown";
  if (web_server_advice && component_id == kWebServer) {
    // Replaces the list instead of adding to it; nothing is lost, as both categories have no
    // commands of their own.
    out.Commands.assign(kWebServerCommands.begin(), kWebServerCommands.end());
  }
  return out;
}

}  // namespace yolvanex::handlers
