// A website's PHP version: the installed builds it may use, and a change
// carried to its own PHP service and the served configuration, rolled back
// when a step fails.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "http/request.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPHPBodyLimit = 16 << 10;
constexpr auto kPHPChangeDeadline = 90s;
constexpr auto kPHPRollbackDeadline = 30s;
constexpr std::string_view kPHPVersions[] = {"8.2", "8.3", "8.4"};

// The versions with a build on the host: a regular lsphp file that may be
// executed.
std::vector<std::string> installedSitePHP() {
  std::vector<std::string> out;
  for (std::string_view version : kPHPVersions) {
    struct stat st;
    const std::string lsphp = installer::lsphpPath(version);
    if (::stat(lsphp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      out.emplace_back(version);
    }
  }
  return out;
}

}  // namespace

void WebHandler::GetPHP(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> version;
  if (!WebDB
           ->QueryRow("SELECT php_version FROM domains WHERE id = ?",
                      core::Atoi(r.PathValue("id")).value_or(0))
           .Scan(version)) {
    WriteError(w, 404, "domain not found");
    return;
  }
  core::Json supported = core::Json::array();
  for (std::string_view v : kPHPVersions) supported.push_back(v);
  WriteJSON(w, 200, true,
            core::Json{{"php_version", version.value_or("")},
                       {"supported", std::move(supported)},
                       {"available", installedSitePHP()}},
            "");
}

void WebHandler::UpdatePHP(http::ResponseWriter& w, http::Request& r) {
  auto id = core::Atoi(r.PathValue("id"));
  if (!id) {
    WriteError(w, 400, "invalid id");
    return;
  }
  std::string requested, expected;
  core::JsonFields fields;
  fields.Bind("php_version", &requested).Bind("expected_version", &expected);
  auto body = http::ReadBody(r, kPHPBodyLimit);
  if (!body || !fields.Decode(*body)) {
    WriteError(w, 400, "invalid request");
    return;
  }
  if (!installer::supportedPHPVersion(requested)) {
    WriteError(w, 400, "unsupported PHP version");
    return;
  }
  // The service restart, the reconcile and a rollback can take longer than
  // the write limit; the answer must still say how the change ended.
  LiftRequestLimits(w);
  std::lock_guard host_lock(hostProvisioningMu);
  std::optional<std::string> stored_value;
  std::string runtime;
  if (!WebDB
           ->QueryRow("SELECT php_version,COALESCE(runtime_username,'') FROM domains WHERE id=?",
                      *id)
           .Scan(stored_value, runtime)) {
    WriteError(w, 404, "website not found");
    return;
  }
  const std::string stored = stored_value.value_or("");
  if (!expected.empty() && expected != stored) {
    WriteError(w, 409, "PHP version changed; refresh before trying again");
    return;
  }
  const std::vector<std::string> installed = installedSitePHP();
  if (std::find(installed.begin(), installed.end(), requested) == installed.end()) {
    WriteError(w, 400, "selected PHP runtime is not installed");
    return;
  }
  if (requested == stored) {
    WriteJSON(w, 200, true, core::Json{{"php_version", stored}}, "");
    return;
  }

  const core::Context deadline = core::Context::Background().WithTimeout(kPHPChangeDeadline);
  // The previous version back on the site's own service; a failure here
  // leaves a site whose PHP may be down, which the answer must say.
  auto fail = [&](const std::string& cause, bool row_restored) {
    bool recovered = row_restored;
    if (!runtime.empty()) {
      recovered =
          installer::ChangeSitePHP(core::Context::Background().WithTimeout(kPHPRollbackDeadline),
                                   *id, runtime, stored)
              .has_value() &&
          recovered;
    }
    WriteError(w, 500, cause + (recovered ? "" : "; rollback needs administrator attention"));
  };
  if (!runtime.empty()) {
    if (auto st = installer::ChangeSitePHP(deadline, *id, runtime, requested); !st) {
      fail(st.error().message(), true);
      return;
    }
  }
  if (auto st = WebDB->Exec("UPDATE domains SET php_version=?, updated_at=? WHERE id=?", requested,
                            clock->Now(), *id);
      !st) {
    fail(st.error().message(), true);
    return;
  }
  if (auto st = installer::ReconcileWebsites(deadline, *WebDB); !st) {
    const bool row_restored =
        WebDB->Exec("UPDATE domains SET php_version=? WHERE id=?", stored, *id).has_value();
    fail(st.error().message(), row_restored);
    return;
  }
  WriteJSON(w, 200, true, core::Json{{"php_version", requested}}, "");
}

}  // namespace yolvanex::handlers
