// The file manager of one website, over its document root (files) or its
// site directory (files-home): the website must be active and isolated, its
// directories reached through no link, and the whole request runs under the
// host provisioning lock, so that no website is built, changed or removed
// while its files are.

#include <stdlib.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "installer/site_paths.h"

namespace yolvanex::handlers {

namespace files_testing {
std::function<void()> betweenSiteRootChecks;
}  // namespace files_testing

namespace {

using FilesOperation = void (FilesHandler::*)(http::ResponseWriter&, http::Request&);

struct SiteFileAction {
  std::string_view name;
  FilesOperation operation;
  bool reads;  // also served for GET
};

constexpr std::array<SiteFileAction, 13> kSiteFileActions = {{
    {"list", &FilesHandler::List, true},
    {"mkdir", &FilesHandler::CreateFolder, false},
    {"rename", &FilesHandler::Rename, false},
    {"move", &FilesHandler::Move, false},
    {"delete", &FilesHandler::Delete, false},
    {"upload", &FilesHandler::Upload, false},
    {"download", &FilesHandler::Download, true},
    {"preview", &FilesHandler::Preview, true},
    {"read", &FilesHandler::Read, true},
    {"write", &FilesHandler::Write, false},
    {"zip", &FilesHandler::Zip, false},
    {"unzip", &FilesHandler::Unzip, false},
    {"permissions", &FilesHandler::Permissions, false},
}};

const SiteFileAction* FindAction(std::string_view name) {
  for (const SiteFileAction& a : kSiteFileActions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Whether the path names itself once every link on the way is followed: it
// exists, can be read, and neither it nor any folder above it is a link.
bool ResolvesToItself(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real != nullptr && path == real.get();
}

struct SiteRow {
  int64_t id = 0;
  std::string domain;
  std::string document_root;
  std::string status;
  std::string runtime;
};

}  // namespace

void WebHandler::SiteFiles(http::ResponseWriter& w, http::Request& r) {
  // A certificate job holds the lock for minutes: the wait must not end the
  // request on the server's time limits.
  LiftRequestLimits(w);
  std::lock_guard host_lock(hostProvisioningMu);
  RenewBodyReadLimit(w, r);

  const std::string key = r.PathValue("id");
  SiteRow site;
  std::optional<std::string> status, runtime;
  if (WebDB == nullptr) {
    WriteError(w, 404, "website not found");
    return;
  }
  auto found =
      WebDB
          ->QueryRowContext(r.context(),
                            "SELECT id, domain, document_root, status, runtime_username "
                            "FROM domains WHERE CAST(id AS TEXT) = ? OR domain = ? LIMIT 1",
                            key, key)
          .Scan(site.id, site.domain, site.document_root, status, runtime);
  if (!found) {
    if (found.error().Is(core::ErrorKind::kNoRows)) {
      WriteError(w, 404, "website not found");
    } else {
      WriteError(w, 500, "website lookup failed: " + found.error().message());
    }
    return;
  }
  site.status = status.value_or("");
  site.runtime = runtime.value_or("");
  if (site.status != "active" || site.runtime.empty() ||
      !installer::IsSiteDocumentRoot(site.id, site.domain, site.document_root)) {
    WriteError(w, 403, "file management requires an active, isolated website");
    return;
  }
  if (!ResolvesToItself(site.document_root)) {
    WriteError(w, 403, "website document root is unavailable or unsafe");
    return;
  }
  const bool home = r.PathValue("scope") == "files-home";
  FilesHandler files{.RootDir = site.document_root, .WebDB = WebDB, .SiteHome = home};
  if (home) {
    if (files_testing::betweenSiteRootChecks) files_testing::betweenSiteRootChecks();
    files.RootDir = core::path::Dir(site.document_root);
    if (!ResolvesToItself(files.RootDir)) {
      WriteError(w, 403, "website home is unavailable or unsafe");
      return;
    }
  }
  w.Header().Set("Cache-Control", "no-store");

  const SiteFileAction* action = FindAction(r.PathValue("action"));
  if (action == nullptr) {
    WriteError(w, 404, "unknown file operation");
    return;
  }
  if (r.method == "GET" && !action->reads) {
    w.Header().Set("Allow", "POST");
    WriteError(w, 405, "use POST for file changes");
    return;
  }
  (files.*(action->operation))(w, r);
}

}  // namespace yolvanex::handlers
