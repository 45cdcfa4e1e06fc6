#pragma once

// Where the public DNS delegates a website's name, as the host's resolver
// sees it now.

#include <string>
#include <vector>

#include "core/context.h"

namespace yolvanex::handlers {

struct DNSDelegation {
  std::string zone;  // the name at which NS records were found; empty for none
  std::vector<std::string> nameservers;
};

// Asks for the NS records of `domain`, then of each parent while the name
// still has a dot, until one has some; 3 seconds in all, less when `ctx`
// ends sooner. Nothing found in time gives an empty delegation.
DNSDelegation publicDNSDelegation(const core::Context& ctx, const std::string& domain);

}  // namespace yolvanex::handlers
