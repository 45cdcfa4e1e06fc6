#pragma once

// The Linux account of a site's runtime, as the name service (NSS) knows it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::installer {

struct SiteAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The account of that name; nullopt when the name service knows none.
core::Result<std::optional<SiteAccount>> lookupSiteAccount(std::string_view name);

}  // namespace yolvanex::installer
