#pragma once

// The site directory of a legacy website, /home/<owner>/sites/<domain>,
// removed as root without ever following a link the owner placed on the way.

#include <functional>
#include <string_view>

#include "core/error.h"

namespace yolvanex::handlers {

enum class LegacySiteCleanup {
  kDone,    // removed, or it did not exist
  kUnsafe,  // an element on the way is a link, no directory, or cannot be examined
};

// Opens /home, the owner, sites and the domain one element at a time from
// the handle of the one above, links refused, and removes the site
// directory through the handle of `sites`: whatever is renamed or linked
// into place after the walk, the removal stays in the directory the walk
// checked. A missing element means nothing to remove. `after_walk` runs
// between the walk and the removal (tests swap directories there). An
// error is a failed removal.
core::Result<LegacySiteCleanup> removeLegacySiteDir(std::string_view owner, std::string_view domain,
                                                    const std::function<void()>& after_walk = {});

}  // namespace yolvanex::handlers
