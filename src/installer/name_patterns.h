#pragma once

// Name patterns shared by the host-provisioning steps, compiled once.

#include <re2/re2.h>

namespace yolvanex::installer {

// "site-<id>", the directory name of a site without a domain of its own
// (the id has no leading zero).
const RE2& SiteIDNamePattern();

// A site runtime account: a lower-case letter, then 1 to 15 lower-case
// letters, digits or underscores.
const RE2& SiteUserPattern();

// The owner element of a legacy document root
// /home/<owner>/sites/<domain>/public_html.
const RE2& LegacyOwnerPattern();

}  // namespace yolvanex::installer
