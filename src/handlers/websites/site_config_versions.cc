// The stored versions of a website's configuration texts: one version, the
// refusal to delete one (the record is permanent), and the file histories
// of every host file of the website.

#include <mutex>
#include <string>

#include "core/gotext.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/site_config.h"
#include "installer/config_history.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/web_server_config.h"

namespace yolvanex::handlers {
namespace {

// A version number in a path: a decimal integer above 0.
std::optional<int64_t> VersionParam(std::string_view text) {
  // Text that is no number and numbers below 1 give the same empty result, so "abc", "0" and "-3"
  // all end in the caller's 400.
  auto n = core::Atoi(text);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

}  // namespace

// Any failure to load the version is answered with 404 here, while the delete handler tells a
// missing row from a failed query.
void WebHandler::GetSiteConfigurationVersion(http::ResponseWriter& w, http::Request& r) {
  if (!configAdmin(w, r)) return;
  // Held until the handler returns, so handlers that take the same lock cannot change the website
  // between the lookup and the answer.
  std::lock_guard host_lock(hostProvisioningMu);
  auto t = configurationTarget(r.PathValue("id"), r.PathValue("kind"));
  if (!t) {
    WriteError(w, 400, t.error().message());
    return;
  }
  auto version_id = VersionParam(r.PathValue("version"));
  if (!version_id) {
    WriteError(w, 400, "invalid version ID");
    return;
  }
  auto version = storedConfigurationVersion(*version_id, *t);
  if (!version) {
    WriteError(w, 404, "configuration version not found for this website and configuration type");
    return;
  }
  WriteJSON(w, 200, true, core::Json(*version), "");
}

// Deletes nothing: each path ends in an error. For a version that exists, the current
// configuration is first recorded as a snapshot, and only then is the deletion refused with 409.
void WebHandler::DeleteSiteConfigurationVersion(http::ResponseWriter& w, http::Request& r) {
  if (!configAdmin(w, r)) return;
  std::lock_guard host_lock(hostProvisioningMu);
  auto version_id = VersionParam(r.PathValue("version"));
  if (!version_id) {
    WriteError(w, 400, "only numbered history entries can be deleted; the default is protected");
    return;
  }
  auto t = configurationTarget(r.PathValue("id"), r.PathValue("kind"));
  if (!t) {
    WriteError(w, 400, t.error().message());
    return;
  }
  if (auto version = storedConfigurationVersion(*version_id, *t); !version) {
    if (version.error().Is(core::ErrorKind::kNoRows)) {
      WriteError(w, 404, "configuration history entry not found");
    } else {
      WriteError(w, 500, "could not load configuration history");
    }
    return;
  }
  siteConfigPayload p;
  bool exists = false;
  core::Status kept = readConfiguration(*t, p, exists);
  // Runs only when the read succeeded, so a half-filled payload is never recorded; a failure of
  // either step reaches the same 500.
  if (kept) kept = snapshotConfiguration(p, exists, 0, *t);
  if (!kept) {
    WriteError(w, 500, "could not preserve current configuration: " + kept.error().message());
    return;
  }
  WriteError(w, 409, "configuration history is permanent and cannot be deleted");
}

void WebHandler::GetConfigFileHistory(http::ResponseWriter& w, http::Request& r) {
  if (!configAdmin(w, r)) return;
  std::lock_guard host_lock(hostProvisioningMu);
  // The kind does not matter here: only the website's id, domain and root are used below.
  auto t = configurationTarget(r.PathValue("id"), "");
  if (!t) {
    WriteError(w, 400, t.error().message());
    return;
  }
  const std::string managed(installer::kManagedConfigDir);
  // The first two files belong to the whole web server, so their histories are the same for each
  // website; the others are this website's own.
  const std::string files[] = {
      "/usr/local/lsws/conf/httpd_config.conf",
      managed + "/default.conf",
      generatedVhostPath(t->domain),
      customVhostPath(t->domain),
      proxyVhostPath(t->domain),
      t->root + "/.htaccess",
      t->root + "/../etc/php.ini",
      "/etc/systemd/system/" + installer::siteUnitName(t->id),
  };
  core::Json answer = core::Json::object();
  for (const auto& file : files) {
    // Cleaning folds the parent step and gives the key used in the answer: a root of
    // /srv/a/public_html turns the php.ini entry into /srv/a/etc/php.ini.
    const std::string path = core::path::Clean(file);
    auto history = installer::ConfigFileHistory(path);
    // One unreadable history drops the whole answer, so a partial list is not mistaken for a
    // complete one.
    if (!history) {
      WriteError(w, 500, history.error().message());
      return;
    }
    // Starting from an array keeps a file without versions in the answer as an empty list.
    core::Json list = core::Json::array();
    for (const auto& v : *history) list.push_back(v);
    answer[path] = std::move(list);
  }
  WriteJSON(w, 200, true, std::move(answer), "");
}

}  // namespace yolvanex::handlers
