#pragma once

// The list of packages a Debian repository offers for one release and
// architecture, read from its index over HTTPS.

#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "installer/repository_settings.h"

namespace yolvanex::installer {

// <base>/debian/dists/<codename>/main/binary-<arch>/Packages
std::string RepositoryIndexURL(std::string_view base_url, std::string_view codename,
                               std::string_view arch);

// The names in the index's "Package: " lines. Only a 200 answer is read,
// and of it only the first 4 MiB; the request has 8 seconds and ends early
// with the context. Any failure gives an empty set: a repository that cannot
// be read simply offers nothing.
std::set<std::string, std::less<>> FetchRepositoryPackages(const core::Context& ctx,
                                                           const RepositorySource& source,
                                                           std::string_view url);

}  // namespace yolvanex::installer
