// A website's reverse proxy: reading its settings with the history of its
// snippet, and saving new ones: checked, tested or applied with the whole
// served configuration, and put back when the apply fails. Every save that
// passes the revision check leaves its candidate in the file history.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/site_config.h"
#include "http/request.h"
#include "installer/config_history.h"
#include "installer/reverse_proxy.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// A body that ReadBody will not return under this 16 KiB limit gets the same 400 as JSON that does
// not decode.
constexpr size_t kProxyBodyLimit = 16384;
// The undo has a deadline of its own, counted from when it starts, so an apply that used up its 90
// s still leaves the full 60 s for putting the old settings back.
constexpr auto kProxyApplyDeadline = 90s;
constexpr auto kProxyRecoveryDeadline = 60s;

// What both a read and an applied save answer. Revision 0 stands for a website without a stored
// row, so its first save has to send 0 and stores 1.
struct proxyPayload {
  installer::ReverseProxy settings;
  int64_t revision = 0;
  std::string config_path;
  std::vector<installer::ConfigFileVersion> history;
};

core::Json ProxyJson(const proxyPayload& p) {
  // Starts as an array, so that a snippet without versions gives [] and not null.
  core::Json history = core::Json::array();
  for (const auto& v : p.history) history.push_back(v);
  return core::Json{{"enabled", p.settings.enabled},   {"path", p.settings.path},
                    {"upstream", p.settings.upstream}, {"revision", p.revision},
                    {"config_path", p.config_path},    {"history", std::move(history)}};
}

// The stored settings (the defaults without a row) and the snippet's
// history.
core::Result<proxyPayload> readReverseProxy(db::DB& web, const siteConfigTarget& t) {
  // The path is set first because the history below is looked up by it; the other members keep
  // their defaults until a row fills them.
  proxyPayload p{.config_path = proxyVhostPath(t.domain)};
  auto st = web.QueryRow(
                   "SELECT enabled,path,upstream,revision FROM site_reverse_proxy WHERE "
                   "domain_id=?",
                   t.id)
                .Scan(p.settings.enabled, p.settings.path, p.settings.upstream, p.revision);
  // No row is the normal state of a website whose proxy was never saved, and only other errors end
  // the read.
  if (!st && !st.error().Is(core::ErrorKind::kNoRows)) return std::unexpected(st.error());
  // A history that cannot be read fails the whole read, and with it a save, which loads the
  // previous state through this function before it changes anything.
  auto history = installer::ConfigFileHistory(p.config_path);
  if (!history) return std::unexpected(history.error());
  p.history = std::move(*history);
  return p;
}

// Inserts the first save and updates later ones, which relies on domain_id being unique in the
// table. The revision comes from the caller, who compared it under the host lock, and is not
// counted up in SQL.
core::Status StoreProxy(db::DB& web, int64_t id, const installer::ReverseProxy& s,
                        int64_t revision) {
  auto st = web.Exec(
      "INSERT INTO site_reverse_proxy(domain_id,enabled,path,upstream,revision) "
      "VALUES(?,?,?,?,?) ON CONFLICT(domain_id) DO UPDATE SET enabled=excluded.enabled,"
      "path=excluded.path,upstream=excluded.upstream,revision=excluded.revision",
      id, s.enabled ? 1 : 0, s.path, s.upstream, revision);
  if (!st) return std::unexpected(st.error());
  return core::Ok();
}

// Puts back the settings and the revision they had, so a client that loaded revision 4 can correct
// its input and send 4 again. A plain update is enough, as StoreProxy has made the row by then. A
// website that had no row keeps one with the defaults and revision 0, which reads the same as
// none.
core::Status RestoreProxy(db::DB& web, int64_t id, const installer::ReverseProxy& s,
                          int64_t revision) {
  auto st = web.Exec(
      "UPDATE site_reverse_proxy SET enabled=?,path=?,upstream=?,revision=? WHERE domain_id=?",
      s.enabled ? 1 : 0, s.path, s.upstream, revision, id);
  if (!st) return std::unexpected(st.error());
  return core::Ok();
}

}  // namespace

void WebHandler::GetReverseProxy(http::ResponseWriter& w, http::Request& r) {
  if (!configAdmin(w, r)) return;
  // SaveReverseProxy holds this lock through the apply and its undo, so a read waits for the
  // outcome and does not show settings that may still be taken back.
  std::lock_guard host_lock(hostProvisioningMu);
  auto t = configurationTarget(r.PathValue("id"), "");
  if (!t) {
    WriteError(w, 400, t.error().message());
    return;
  }
  auto p = readReverseProxy(*WebDB, *t);
  if (!p) {
    WriteError(w, 500, p.error().message());
    return;
  }
  WriteJSON(w, 200, true, ProxyJson(*p), "");
}

void WebHandler::SaveReverseProxy(http::ResponseWriter& w, http::Request& r) {
  if (!configAdmin(w, r)) return;
  installer::ReverseProxy requested;
  // Optional, to tell a missing revision from 0, which is the right value for a first save.
  std::optional<int64_t> revision;
  bool validate_only = false;
  core::JsonFields fields;
  installer::BindReverseProxy(fields, requested)
      .Bind("revision", &revision)
      .Bind("validate_only", &validate_only);
  auto body = http::ReadBody(r, kProxyBodyLimit);
  if (!body || !fields.Decode(*body) || !revision) {
    WriteError(w, 400, "proxy settings and revision are required");
    return;
  }
  // The apply and its undo can take longer than the write limit; the answer
  // must still say how the save ended.
  LiftRequestLimits(w);
  // Taken after the body has been read, so a slow client does not hold up other host work. It is
  // kept to the end, because the revision check, the store, the apply and the undo must not
  // interleave with another save.
  std::lock_guard host_lock(hostProvisioningMu);
  auto t = configurationTarget(r.PathValue("id"), "");
  if (!t) {
    WriteError(w, 400, t.error().message());
    return;
  }
  auto previous = readReverseProxy(*WebDB, *t);
  if (!previous) {
    WriteError(w, 500, previous.error().message());
    return;
  }
  // Two clients load revision 4 and the first save stores 5; the second still sends 4 and is
  // refused here, before a candidate is recorded.
  if (*revision != previous->revision) {
    WriteError(w, 409, "proxy settings changed; reload before saving");
    return;
  }
  const std::string& path = previous->config_path;
  // The candidate is kept as the JSON of the request and not as the snippet, since the snippet may
  // fail to build from these very settings.
  auto settings_text = core::EncodeJSON(core::Json(requested));
  if (!settings_text) {
    WriteError(w, 500, settings_text.error().message());
    return;
  }
  // Recorded before the settings are checked, so that refused ones are in the history too. The
  // number returned is the V shown in the messages below.
  auto v = installer::AuditConfigCandidate(path, *settings_text, "proxy_settings", true);
  if (!v) {
    WriteError(w, 500, v.error().message());
    return;
  }
  // Adds an outcome to the candidate recorded above. The failure paths further down drop its
  // result, so that the client is told the first error and not one from the history.
  auto event = [&](std::string_view status, std::string_view detail) {
    return installer::AuditConfigResult(path, *v, status, detail);
  };

  // The snippet built here serves as a check and as the detail of the history entry. The apply
  // works from the stored row and the dry run from the candidate it is handed.
  auto snippet =
      installer::ReverseProxyConfig(requested.enabled, requested.path, requested.upstream);
  if (!snippet) {
    if (auto st = event("text_failed", snippet.error().message()); !st) {
      WriteError(w, 500, st.error().message());
      return;
    }
    WriteError(w, 400, fmt::format("V{}: {} (candidate retained)", *v, snippet.error()));
    return;
  }
  if (auto st = event("text_passed", *snippet); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }

  // A dry run tries the settings in memory only: the store keeps the
  // current ones whatever happens to this process meanwhile.
  core::Status reconciled;
  // Both ways run on a background context and not on the request's, so a client that hangs up does
  // not cancel the work halfway.
  if (validate_only) {
    reconciled = installer::TestWebsiteCandidate(
        core::Context::Background().WithTimeout(kProxyApplyDeadline), *WebDB,
        installer::WebsiteCandidate{.website_id = t->id, .proxy = requested});
  } else {
    // The row has to be written before the apply, because ReconcileWebsites is given nothing but
    // the database to work from.
    if (auto st = StoreProxy(*WebDB, t->id, requested, previous->revision + 1); !st) {
      (void)event("write_failed", st.error().message());
      WriteError(w, 500, st.error().message());
      return;
    }
    reconciled = installer::ReconcileWebsites(
        core::Context::Background().WithTimeout(kProxyApplyDeadline), *WebDB);
  }
  if (!reconciled) {
    (void)event("apply_failed", reconciled.error().message());
    // Starts as success. A failed dry run stored nothing, so it skips the undo and is answered as
    // restored.
    core::Status recovery;
    if (!validate_only) {
      recovery = RestoreProxy(*WebDB, t->id, previous->settings, previous->revision);
      // Only with the old row back is the configuration applied again; otherwise this would try
      // the settings that have just failed.
      if (recovery) {
        recovery = installer::ReconcileWebsites(
            core::Context::Background().WithTimeout(kProxyRecoveryDeadline), *WebDB);
      }
    }
    if (!recovery) {
      WriteError(w, 500,
                 fmt::format("V{} apply failed: {}; recovery failed: {}", *v, reconciled.error(),
                             recovery.error()));
      return;
    }
    (void)event("recovered", "Previous proxy configuration restored.");
    WriteError(
        w, 400,
        fmt::format("V{} apply failed; previous settings restored: {}", *v, reconciled.error()));
    return;
  }
  // A dry run leaves the revision as it was, so the client can send the same one again to save for
  // real.
  if (validate_only) {
    if (auto st = event("check_passed",
                        "OpenLiteSpeed -t passed; temporary files and settings restored without "
                        "restart.");
        !st) {
      WriteError(w, 500, st.error().message());
      return;
    }
    WriteJSON(w, 200, true,
              core::Json{{"message", fmt::format("V{} passed OpenLiteSpeed -t. Temporary settings "
                                                 "restored; server was not restarted.",
                                                 *v)}},
              "");
    return;
  }
  if (auto st = event("applied", "OLS syntax check and service restart passed."); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  // Read again for the new revision and the history with this save in it, so the client can save
  // once more without reloading.
  auto fresh = readReverseProxy(*WebDB, *t);
  if (!fresh) {
    WriteError(w, 500, fresh.error().message());
    return;
  }
  WriteJSON(w, 200, true, ProxyJson(*fresh), "");
}

}  // namespace yolvanex::handlers
