// The site configuration editor: GET shows a website's vhost directives,
// .htaccess or php.ini with its record; PUT checks a new, restored or reset
// text, then tests it without a restart or applies it, undoing a failed
// apply. Every candidate and its outcome stays in the file history.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "auth/identity.h"
#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/site_config.h"
#include "http/request.h"
#include "installer/config_history.h"
#include "installer/site_paths.h"
#include "installer/webserver/site_config_rules.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// 1 << 20 is 1,048,576 bytes, so a PUT body may hold 1 MiB of JSON, with escapes and the other
// fields counted in.
constexpr size_t kConfigBodyLimit = 1 << 20;
// Each host step of a PUT (the test, the apply, the undo) gets its own.
constexpr auto kConfigHostDeadline = 60s;

// The defaults stand for fields the client left out: no action means save, and validate_only stays
// off unless asked for.
struct SaveRequest {
  // Optional, so that a missing field differs from an empty text: saving "" is a valid way to
  // clear a file, while a save with no content at all is refused.
  std::optional<std::string> content;
  // The hash the client got when it opened the text. An empty one is refused for each action, so a
  // reset or restore also has to prove which state it replaces.
  std::string revision;
  bool validate_only = false;
  std::string action;
  // Read only by restore, which looks it up together with the website and kind.
  int64_t version_id = 0;
};

// CR LF pairs become LF; a lone CR stays.
std::string UnixLineEnds(std::string_view text) {
  // The bound check keeps a CR at the very end of the text. "a\r\nb\rc" becomes "a\nb\rc", and
  // "\r\r\n" becomes "\r\n", because only the CR directly before the LF is dropped.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" in "ba" gives "baa" and stops.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A kind other than vhost and htaccess is checked as php.ini. That check also needs the site
// directory, taken from the document root.
core::Status CheckText(const siteConfigTarget& t, std::string_view text) {
  if (t.kind == "vhost") return installer::ValidateVhostCustom(text);
  if (t.kind == "htaccess") return installer::ValidateHtaccess(text);
  return installer::ValidateSitePHPINI(text, siteDirOf(t.root));
}

// "<nil>" for no error, as the messages print a missing one.
std::string ErrorText(const core::Status& st) { return st ? "<nil>" : st.error().message(); }

}  // namespace

// Reading also writes: the snapshot stores a text changed outside the editor as a new version
// before the answer goes out. It passes user 0, since a read does not tell who made the change.
void WebHandler::GetSiteConfiguration(http::ResponseWriter& w, http::Request& r) {
  if (!configAdmin(w, r)) return;
  // The same lock as in the PUT, so a read can't see the half-done state between a write and its
  // undo, nor record it as an outside change.
  std::lock_guard host_lock(hostProvisioningMu);
  auto t = configurationTarget(r.PathValue("id"), r.PathValue("kind"));
  if (!t) {
    WriteError(w, 400, t.error().message());
    return;
  }
  siteConfigPayload p;
  bool exists = false;
  if (auto st = readConfiguration(*t, p, exists); !st) {
    WriteError(w, 400, st.error().message());
    return;
  }
  if (auto st = snapshotConfiguration(p, exists, 0, *t); !st) {
    WriteError(w, 500, "could not persist configuration snapshots: " + st.error().message());
    return;
  }
  WriteJSON(w, 200, true, core::Json(p), "");
}

// The steps build on each other: parse, lock, compare revisions, snapshot the current state,
// choose the candidate, retain it, check its text, then test or apply. The snapshot in `current`
// is also what a failed apply goes back to, so it has to be read before the first write.
void WebHandler::SaveSiteConfiguration(http::ResponseWriter& w, http::Request& r) {
  if (!configAdmin(w, r)) return;
  SaveRequest req;
  core::JsonFields fields;
  fields.Bind("content", &req.content)
      .Bind("revision", &req.revision)
      .Bind("validate_only", &req.validate_only)
      .Bind("action", &req.action)
      .Bind("version_id", &req.version_id);
  // The body is read and decoded before the host lock is taken, so a slow client does not hold up
  // other host work.
  auto body = http::ReadBody(r, kConfigBodyLimit);
  if (!body || !fields.Decode(*body) || req.revision.empty()) {
    WriteError(w, 400, "revision and a save, restore or reset action are required");
    return;
  }
  if (req.action.empty()) req.action = "save";
  if (req.action != "save" && req.action != "restore" && req.action != "reset") {
    WriteError(w, 400, "unknown configuration action");
    return;
  }
  // Reset and restore take their text from the record, so for them a content field is ignored.
  if (req.action == "save" && !req.content) {
    WriteError(w, 400, "content is required for saving");
    return;
  }
  // A test, an apply and an undo can take far longer than the write limit;
  // an answer cut off would report a failure for an applied or recovered
  // change.
  LiftRequestLimits(w);
  // Held to the end of the request, so the revision compared below still describes the file when
  // the candidate is written.
  std::lock_guard host_lock(hostProvisioningMu);
  auto t = configurationTarget(r.PathValue("id"), r.PathValue("kind"));
  if (!t) {
    WriteError(w, 400, t.error().message());
    return;
  }
  siteConfigPayload current;
  bool current_exists = false;
  if (auto st = readConfiguration(*t, current, current_exists); !st) {
    WriteError(w, 400, st.error().message());
    return;
  }
  // When two people open the same text and both save, the second sends a hash that no longer
  // matches and gets 409 instead of overwriting the first. This comes before the candidate is
  // retained, so a stale request leaves no trace in the history.
  if (req.revision != current.revision) {
    WriteError(w, 409,
               "configuration changed since you opened it; copy your edits, reload and merge "
               "before saving");
    return;
  }
  const int64_t user_id = auth::UserIDFromContext(r).value_or(0);
  // Puts the state about to be replaced on record first. If that fails, the request ends with the
  // host unchanged.
  if (auto st = snapshotConfiguration(current, current_exists, user_id, *t); !st) {
    WriteError(w, 500, "could not persist configuration snapshots: " + st.error().message());
    return;
  }

  std::string candidate;
  // False means the file should be absent, which is not the same as empty: resetting .htaccess to
  // a default that did not exist removes the file.
  bool exists = true;
  // Set only by a restore; it links the new version to the one it came from.
  std::optional<int64_t> source;
  if (req.action == "save") {
    candidate = UnixLineEnds(*req.content);
  } else if (req.action == "reset") {
    candidate = current.defaults.content;
    exists = current.defaults.exists;
  } else {
    auto stored = storedConfigurationVersion(req.version_id, *t);
    if (!stored) {
      WriteError(w, 404, "configuration version not found for this website and configuration type");
      return;
    }
    candidate = stored->content;
    exists = stored->exists;
    source = stored->id;
  }
  // Recorded php.ini texts may name the directory by website number. For website 1,
  // "/srv/yolvanex/sites/site-1/" becomes "/srv/yolvanex/sites/example.com/". The trailing slash
  // keeps site-1 from matching inside site-12. A typed text is left as the user wrote it.
  if (t->kind == "php" && req.action != "save") {
    candidate = ReplaceAll(std::move(candidate), installer::SiteRoot(t->id) + "/",
                           siteDirOf(t->root) + "/");
  }

  const std::string history_path = configHistoryPath(*t);
  // Retained before it is checked, so a refused text also gets a version number that the error can
  // quote and the later events can attach to.
  auto v = installer::AuditConfigCandidate(history_path, candidate, req.action, exists);
  if (!v) {
    WriteError(w, 500, "could not retain configuration candidate: " + v.error().message());
    return;
  }
  // Adds an outcome to this candidate. Before the host is touched, a failed write of a passing
  // result stops the request; on failure paths the result is dropped where the original error
  // matters more.
  auto event = [&](std::string_view status, std::string_view detail) {
    return installer::AuditConfigResult(history_path, *v, status, detail);
  };

  if (auto checked = CheckText(*t, candidate); !checked) {
    if (auto st = event("text_failed", checked.error().message()); !st) {
      WriteError(w, 500, st.error().message());
      return;
    }
    WriteError(w, 400, fmt::format("V{}: {} (failed candidate retained)", *v, checked.error()));
    return;
  }
  // Written before any host step, so the history shows how far a candidate got even if the process
  // ends during the apply.
  if (auto st = event("text_passed", "Supported directives, quotes and protected settings passed.");
      !st) {
    WriteError(w, 500, st.error().message());
    return;
  }

  if (req.validate_only) {
    // Only the vhost directives have a host test that needs no apply; the other kinds end here
    // with the text check.
    if (t->kind != "vhost") {
      WriteJSON(w, 200, true,
                core::Json{{"message", fmt::format("V{} text check passed and was retained. Save & "
                                                   "Apply performs the host check and records its "
                                                   "outcome.",
                                                   *v)}},
                "");
      return;
    }
    // The candidate is tried in memory only: the store keeps the current
    // text whatever happens to this process meanwhile.
    const core::Context deadline = core::Context::Background().WithTimeout(kConfigHostDeadline);
    if (auto tested = installer::TestWebsiteCandidate(
            deadline, *WebDB,
            installer::WebsiteCandidate{.website_id = t->id, .custom = candidate});
        !tested) {
      (void)event("check_failed", tested.error().message());
      WriteError(
          w, 400,
          fmt::format("V{} host check failed; previous settings restored: {}", *v, tested.error()));
      return;
    }
    if (auto st = event("check_passed",
                        "OpenLiteSpeed -t passed; temporary files and settings restored without "
                        "service restart.");
        !st) {
      WriteError(w, 500, st.error().message());
      return;
    }
    WriteJSON(w, 200, true,
              core::Json{{"message", fmt::format("V{} passed OpenLiteSpeed -t. Temporary files and "
                                                 "settings restored; server was not restarted.",
                                                 *v)}},
              "");
    return;
  }

  // Declared outside the block so that the outcome outlives the first deadline.
  core::Status applied;
  {
    const core::Context deadline = core::Context::Background().WithTimeout(kConfigHostDeadline);
    if (auto st = setConfiguration(*t, candidate, exists); !st) {
      (void)event("write_failed", st.error().message());
      WriteError(w, 500, st.error().message());
      return;
    }
    // A failure to record counts as a failed apply: the undo below then runs, and the host does
    // not keep a text the store knows nothing about.
    applied = applyConfiguration(deadline, *t);
    if (applied) {
      applied =
          recordAppliedConfiguration(candidate, exists, req.action, user_id, source, *t, current);
    }
  }
  if (!applied) {
    // Kept rather than returned at once, because the undo has to run even when the history can't
    // be written. It is shown only if the undo fails too.
    const core::Status history = event("apply_failed", applied.error().message());
    // A new deadline: the failed apply may have used up its own, and the undo would then fail
    // before it began.
    const core::Context deadline = core::Context::Background().WithTimeout(kConfigHostDeadline);
    // Puts back the text and its existence, so a file that was absent before is absent again, then
    // runs the same apply on it.
    core::Status recovered = setConfiguration(*t, current.content, current_exists);
    if (recovered) recovered = applyConfiguration(deadline, *t);
    if (!recovered) {
      (void)event("recovery_failed", recovered.error().message());
      WriteError(w, 500,
                 fmt::format("V{} apply failed: {}. Recovery also failed: {}. History error: {}",
                             *v, applied.error(), recovered.error(), ErrorText(history)));
      return;
    }
    (void)event("recovered", "Previous configuration restored.");
    WriteError(
        w, 400,
        fmt::format("V{} apply failed; previous configuration restored: {}", *v, applied.error()));
    return;
  }
  // From here on the change is live and recorded. A failure is still reported as 500, but nothing
  // is undone, and the message says that the configuration was applied.
  if (auto st = event("applied", "Configuration check and service apply succeeded."); !st) {
    WriteError(
        w, 500,
        "configuration applied; history result could not be written: " + st.error().message());
    return;
  }
  // Read again, so the answer carries the new revision for the next save and, for a vhost, the
  // generated file. The snapshot fills in the version list and adds no version while the file
  // matches what was just recorded.
  siteConfigPayload fresh;
  bool fresh_exists = false;
  if (auto st = readConfiguration(*t, fresh, fresh_exists); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  if (auto st = snapshotConfiguration(fresh, fresh_exists, user_id, *t); !st) {
    WriteError(w, 500,
               "configuration applied, but history could not be reloaded: " + st.error().message());
    return;
  }
  WriteJSON(w, 200, true, core::Json(fresh), "");
}

}  // namespace yolvanex::handlers
