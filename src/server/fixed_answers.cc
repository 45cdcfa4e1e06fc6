/*
 * Holds the answers that need no handler object: fixed or environment-derived JSON, refusals, and
 * the fallback for unmatched paths. The plain functions are handlers themselves, while
 * legacyMailGetOnly and notFoundAnswer wrap another handler and return a new one that owns it.
 */
#include "server/fixed_answers.h"

#include <string>

#include "auth/environment.h"
#include "core/json.h"
#include "http/status.h"
#include "server/envelope.h"

namespace yolvanex::server {
namespace {

// "/api/x" counts but "/apiary" does not, and "/ws" must match exactly.
bool IsAPIOrSocketPath(std::string_view path) {
  return path == "/api" || path.starts_with("/api/") || path == "/ws";
}

}  // namespace

void healthAnswer(http::ResponseWriter& w, http::Request&) {
  core::Json data = core::Json::object();
  data["app"] = "yolvanex";
  data["ok"] = true;
  if (!auth::NoTechBanner()) data["startup"] = "ok";
  WriteJSON(w, http::kStatusOK, true, std::move(data), "");
}

void envAnswer(http::ResponseWriter& w, http::Request&) {
  const std::string environment = auth::yolEnvironment();
  const std::string neighbour = auth::PanelNeighbour();
  core::Json data = core::Json::object();
  data["environment"] = environment;
  // Staging counts as production. A value outside the three names leaves both flags false.
  data["is_production"] = environment == "production" || environment == "staging";
  data["is_development"] = environment == "development";
  data["no_tech_banner"] = auth::NoTechBanner();
  data["panel_neighbour"] = neighbour;
  // Anything but exactly "NATIVE" reports read-only, an empty value included.
  data["coexistence_read_only"] = neighbour != "NATIVE";
  data["cyberpanel_api_enabled"] = auth::IsCyberPanelIntegrationEnabled();
  WriteJSON(w, http::kStatusOK, true, core::SortedObject(data), "");
}

void apiAnswer(http::ResponseWriter& w, http::Request&) {
  core::Json data = core::Json::object();
  data["api"] = true;
  data["name"] = "yolvanex";
  data["version"] = "0.1.0";
  WriteJSON(w, http::kStatusOK, true, std::move(data), "");
}

http::Handler legacyMailGetOnly(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // HEAD gets through as well when the request has passed headAsGet, which turns it into GET
    // before the router.
    if (r.method == "GET") {
      next(w, r);
      return;
    }
    WriteError(w, http::kStatusGone,
               "Legacy mail metadata changes are disabled. Manage real mailboxes from the "
               "website Emails tab.");
  };
}

void deleteSystemUserAnswer(http::ResponseWriter& w, http::Request&) {
  // Accounts own websites, databases and mail; removing one is a flow of its
  // own, never a side effect of this route.
  WriteError(w, http::kStatusConflict,
             "delete the hosting account through User Management after removing its websites");
}

void notImplementedAnswer(http::ResponseWriter& w, http::Request&) { WriteNotImplemented(w); }

http::Handler notFoundAnswer(http::Handler static_files) {
  return [static_files = std::move(static_files)](http::ResponseWriter& w, http::Request& r) {
    // The raw path decides when there is one, the decoded path otherwise. With an empty
    // `static_files` every path gets the JSON answer, since calling an empty handler would throw.
    if (IsAPIOrSocketPath(r.raw_path.empty() ? r.path : r.raw_path) || !static_files) {
      w.Header().Set("Content-Type", "application/json");
      // Written directly rather than through WriteError, so this body has no newline at its end.
      w.WriteHeader(404);
      (void)w.Write(R"({"success":false,"error":"not found"})");
      return;
    }
    static_files(w, r);
  };
}

}  // namespace yolvanex::server
