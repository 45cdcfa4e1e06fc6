/*
 * Turns the item ids that requests carry into absolute paths under the handler's root, turns paths
 * back into ids, and sorts paths into structural, public and private ones. candidatePath works on
 * text alone: it normalizes the id, joins it to the root and refuses what leaves the root or
 * enters a protected folder. resolvePathFromID adds a look at the file system and refuses links on
 * the way up. How deep an element lies below the root decides its meaning, which differs between
 * the shared sites root, one site's home and any other root.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "core/strings.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/ownership.h"
#include "installer/site_paths.h"

namespace yolvanex::handlers {
namespace {

constexpr std::array<std::string_view, 4> kProtectedSiteFolders = {"etc", "logs", "tmp",
                                                                   ".yol-error-pages"};

// Matches a single path element exactly; the callers choose the depth at which a name counts, so
// public_html/etc stays an ordinary folder.
bool protectedSiteFolder(std::string_view name) {
  for (std::string_view p : kProtectedSiteFolders) {
    if (name == p) return true;
  }
  return false;
}

core::Error outsideRoot() { return core::Error("path outside root directory"); }
core::Error protectedDirectory() { return core::Error("managed website directory is protected"); }
core::Error linkOrUnreadable() {
  return core::Error("symlinks and unreadable paths are not allowed");
}

// The elements of a path relative to its base; none for the base itself.
std::vector<std::string_view> elementsBelow(std::string_view path, std::string_view base) {
  std::vector<std::string_view> out;
  if (path.size() <= base.size()) return out;
  // A base of "/" already ends in the separator; any other base needs its length plus one.
  // "/srv/a/b" below "/srv" is cut at 5 and leaves "a/b". The views returned point into the path,
  // which must outlive them.
  std::string_view rest = path.substr(base == "/" ? 1 : base.size() + 1);
  for (size_t start = 0; start <= rest.size();) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    out.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Whether the clean path is `base` or lies below it.
bool within(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  // Without the separator test a sibling sharing the prefix would pass, as "/srv/site2" would for
  // "/srv/site".
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

}  // namespace

// Cleaned so that a trailing slash in RootDir cannot upset the comparisons with cleaned paths.
std::string FilesHandler::root() const { return core::path::Clean(RootDir); }

bool FilesHandler::configured(http::ResponseWriter& w) const {
  if (!RootDir.empty()) return true;
  WriteError(w, 500, "file handler not configured");
  return false;
}

core::Result<std::string> FilesHandler::candidatePath(std::string_view raw_id) const {
  // A C string would end at the NUL and name another file.
  if (core::path::HasNul(raw_id)) return std::unexpected(linkOrUnreadable());
  // Trimming comes before the leading slash is removed, so " / " ends up empty and means the root.
  // Just one slash is removed; Join folds what is left of "//etc/passwd" into a path below the
  // root.
  std::string id = core::ReplaceAll(core::TrimSpace(raw_id), "\\", "/");
  if (id.starts_with('/')) id.erase(0, 1);
  if (id == ".") id.clear();
  const std::string base = root();
  const std::string candidate = id.empty() ? base : core::path::Join(base, id);
  // Join has resolved the ".." elements by now, so "a.example/../../x" shows as outside while
  // "a.example/public_html/../private" is still inside.
  if (!within(candidate, base)) return std::unexpected(outsideRoot());
  // The root has no elements below it, and front() on an empty vector would be undefined.
  if (candidate == base) return candidate;
  const auto below = elementsBelow(candidate, base);
  if (SiteHome && protectedSiteFolder(below.front())) return std::unexpected(protectedDirectory());
  // Under the sites root the first element is the site, so the protected name is looked for in the
  // second one.
  if (base == installer::kSitesRoot && below.size() >= 2 && protectedSiteFolder(below[1])) {
    return std::unexpected(protectedDirectory());
  }
  return candidate;
}

core::Result<std::string> FilesHandler::resolvePathFromID(std::string_view id) const {
  auto candidate = candidatePath(id);
  if (!candidate) return candidate;
  // Up from the candidate to the root, which is not examined: a missing
  // element is passed over so that creation targets resolve, anything else
  // that is no plain entry (a link, an element below a file, no permission)
  // is refused.
  const std::string base = root();
  for (std::string p = *candidate; p != base && within(p, base); p = core::path::Dir(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // The loop still steps to the parent here. "index.php/x" fails with ENOTDIR instead and is
      // refused.
      if (errno == ENOENT) continue;
      return std::unexpected(linkOrUnreadable());
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(linkOrUnreadable());
  }
  return candidate;
}

// Checks one entry met in a tree walk. The start gets the full climb to the root; entries below it
// get the text checks and the link test on the status they already carry.
core::Result<WalkStep> FilesHandler::resolveWalkedEntry(const FileEntry& entry,
                                                        std::string_view start) const {
  const std::string id = fileIDFromPath(entry.path);
  auto resolved = entry.path == start ? resolvePathFromID(id) : candidatePath(id);
  if (!resolved) return std::unexpected(resolved.error());
  if (S_ISLNK(entry.st.st_mode)) return std::unexpected(linkOrUnreadable());
  return WalkStep::kContinue;
}

std::string FilesHandler::fileIDFromPath(std::string_view path) const {
  const std::string clean = core::path::Clean(path);
  const std::string base = root();
  if (clean == base || clean == base + "/") return "";
  auto rel = core::path::Rel(base, clean);
  return rel ? *rel : "";
}

// Tells the folders that make up a site's structure: the root itself, each site directory and its
// public_html and private. In a site home these sit one level higher, and other roots have none.
bool FilesHandler::fixedSiteDirectory(std::string_view path) const {
  const std::string base = root();
  if (base == installer::kSitesRoot) {
    if (path == base) return true;
    if (!within(path, base)) return false;
    const auto below = elementsBelow(path, base);
    return below.size() == 1 ||
           (below.size() == 2 && (below[1] == "public_html" || below[1] == "private"));
  }
  if (SiteHome) {
    return path == base || path == core::path::Join(base, "public_html") ||
           path == core::path::Join(base, "private");
  }
  return false;
}

// Below the sites root the absolute path decides, whatever the handler's own root, so a site
// directory itself is not public. Elsewhere a site home is public only within public_html, and any
// other root is public throughout.
bool FilesHandler::publicPath(std::string_view path) const {
  const std::string sites(installer::kSitesRoot);
  if (path.starts_with(sites + "/")) {
    const auto below = elementsBelow(path, sites);
    return below.size() >= 2 && below[1] == "public_html";
  }
  if (SiteHome) return within(path, core::path::Join(root(), "public_html"));
  return true;
}

}  // namespace yolvanex::handlers
