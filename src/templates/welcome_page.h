#pragma once

// The page a new website's document root holds until its owner uploads content.

#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::templates {

// The welcome page with the domain, HTML-escaped, in its title and badge.
std::string WelcomePage(std::string_view domain);

// Writes <dir>/index.html with the welcome page, owned by uid:gid, when
// nothing of that name exists there yet (a dangling symbolic link counts as
// something). Never leaves a half-written page behind.
core::Status EnsureDefaultIndex(std::string_view dir, std::string_view domain, int uid, int gid);

}  // namespace yolvanex::templates
