#pragma once

// Where managed websites live on the host, and the path rules every
// host-facing step applies before it touches a site: naming a site directory,
// recognising a managed site or a website's document root, checking a domain,
// and refusing directories reached through symbolic links or non-directories.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::installer {

inline constexpr std::string_view kManagedRoot = "/srv/yolvanex";
inline constexpr std::string_view kSitesRoot = "/srv/yolvanex/sites";

// The site directory of a website: the sites root joined with the domain when
// it is a valid one, else with "site-<id>".
std::string SiteRoot(int64_t website_id, std::string_view domain = {});

// True when the document root is, as plain text, the public_html folder of
// the website's site directory in either form. Legacy document roots under
// /home are never site document roots.
bool IsSiteDocumentRoot(int64_t website_id, std::string_view domain,
                        std::string_view document_root);

// True when the path, already in clean form, names a directory directly below
// the sites root whose name is "site-<id>" or a valid domain.
bool ManagedSiteRoot(std::string_view path);

// A lower-case DNS name of at least two labels.
bool validDomain(std::string_view name);

// True when the website's domain, document root (legacy or managed form) and
// PHP version may be served.
bool validWebsite(std::string_view domain, std::string_view document_root,
                  std::string_view php_version);

// Walks from the absolute, clean path up to "/" without following links:
// missing elements are skipped, and an existing element that is a symbolic
// link or not a directory fails with "unsafe directory ancestor: <element>".
core::Status checkRealAncestors(std::string_view path);

// Creates the directory (and missing parents) after checking its ancestors,
// then gives it the owner, group and exactly the mode.
core::Status secureDirectory(std::string_view path, uid_t uid, gid_t gid, mode_t mode);

}  // namespace yolvanex::installer
