/*
 * Derives and checks the directory paths of websites, and creates directories with a given owner
 * and mode. Two layouts are accepted: the older one under /home/<owner>/sites and the managed one
 * directly below kSitesRoot. Domain and path checks work on text alone; just checkRealAncestors
 * and secureDirectory look at the file system. validDomain underlies both layouts, since a domain
 * becomes a directory name.
 */
#include "installer/site_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/files.h"
#include "core/paths.h"
#include "installer/name_patterns.h"

namespace yolvanex::installer {
namespace {

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$ with 1 to 63 characters.
bool ValidLabel(std::string_view label) {
  // The empty case must be refused first, because front() and back() need at least one character.
  if (label.empty() || label.size() > 63) return false;
  if (!IsLowerOrDigit(label.front()) || !IsLowerOrDigit(label.back())) return false;
  for (char c : label) {
    if (!IsLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool IsSiteIdName(std::string_view name) { return RE2::FullMatch(name, SiteIDNamePattern()); }

bool ValidOwnerName(std::string_view name) { return RE2::FullMatch(name, LegacyOwnerPattern()); }

// /home/<owner>/sites/<domain>/public_html, split at "/" into exactly six parts.
bool IsLegacyDocumentRoot(std::string_view root, std::string_view domain) {
  std::string_view parts[6];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t slash = root.find('/', start);
    // Tested before the write, so a seventh part cannot land outside the array. The leading "/"
    // gives an empty first part, and a trailing "/" gives a seventh, which is refused.
    if (n == 6) return false;
    parts[n++] = root.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return n == 6 && parts[0].empty() && parts[1] == "home" && ValidOwnerName(parts[2]) &&
         parts[3] == "sites" && parts[4] == domain && parts[5] == "public_html";
}

bool IsManagedDocumentRoot(std::string_view root, std::string_view domain) {
  if (core::path::Base(root) != "public_html") return false;
  std::string site = core::path::Dir(root);
  if (!ManagedSiteRoot(site)) return false;
  std::string name = core::path::Base(site);
  // A directory named after a domain must carry this website's domain; one named by a site id is
  // accepted without comparing the id.
  return IsSiteIdName(name) || name == domain;
}

}  // namespace

// With id 7, "example.com" gives kSitesRoot/example.com, while an empty or invalid domain gives
// kSitesRoot/site-7.
std::string SiteRoot(int64_t website_id, std::string_view domain) {
  if (!domain.empty() && validDomain(domain)) return fmt::format("{}/{}", kSitesRoot, domain);
  return fmt::format("{}/site-{}", kSitesRoot, website_id);
}

bool IsSiteDocumentRoot(int64_t website_id, std::string_view domain,
                        std::string_view document_root) {
  if (website_id <= 0 || !validDomain(domain)) return false;
  // Either directory name may be in use for a website, by id or by domain, so both are accepted.
  return document_root == SiteRoot(website_id) + "/public_html" ||
         document_root == SiteRoot(website_id, domain) + "/public_html";
}

bool ManagedSiteRoot(std::string_view path) {
  // A path with "..", a doubled slash or a trailing slash differs from its cleaned form. The
  // parent must be kSitesRoot itself, so deeper paths fail.
  if (core::path::Clean(path) != path || core::path::Dir(path) != kSitesRoot) return false;
  std::string name = core::path::Base(path);
  return IsSiteIdName(name) || validDomain(name);
}

bool validDomain(std::string_view name) {
  // Requiring a dot means at least two labels. "a..b" and "a.b." fail in the loop, each for an
  // empty label.
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!ValidLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool validWebsite(std::string_view domain, std::string_view document_root,
                  std::string_view php_version) {
  if (!validDomain(domain)) return false;
  if (!IsLegacyDocumentRoot(document_root, domain) &&
      !IsManagedDocumentRoot(document_root, domain)) {
    return false;
  }
  if (core::path::Clean(document_root) != document_root) return false;
  return php_version == "8.2" || php_version == "8.3" || php_version == "8.4";
}

// Starts with the path itself and climbs to "/", or to "." for a relative path, so the last
// element is checked too.
core::Status checkRealAncestors(std::string_view path) {
  for (std::string element(path); element != "/" && element != ".";
       element = core::path::Dir(element)) {
    struct stat st;
    // lstat reports a link itself; stat would follow it and hide it from the test below.
    if (::lstat(element.c_str(), &st) != 0) {
      // Missing elements are allowed because secureDirectory creates them afterwards. The continue
      // still moves on to the parent.
      if (errno == ENOENT) continue;
      return core::Fail(core::PathError("lstat", element, errno));
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      return core::Fail("unsafe directory ancestor: {}", element);
    }
  }
  return core::Ok();
}

core::Status secureDirectory(std::string_view path_view, uid_t uid, gid_t gid, mode_t mode) {
  // Has to come before MkdirAll, since creating directories follows a symbolic link in the middle
  // of a path.
  if (auto st = checkRealAncestors(path_view); !st) return st;
  if (auto st = core::MkdirAll(path_view, mode); !st) return st;
  std::string path(path_view);
  // Followed as chown(2) follows it; a directory that already has the owner
  // and mode is left unchanged (see core::SetOwnerAndMode).
  core::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return core::Fail(core::PathError("open", path, errno));
  // Sets the mode again because the mode passed to mkdir is reduced by the umask and does not
  // change a directory that already exists.
  return core::SetOwnerAndMode(dir.get(), path, uid, gid, mode);
}

}  // namespace yolvanex::installer
