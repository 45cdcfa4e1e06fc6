#pragma once

// Linux accounts and groups as the name service (NSS) knows them: the
// runtime account of a site, the owner of a hosting account.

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

// The id of the group of that name; nullopt when the name service knows none.
core::Result<std::optional<gid_t>> lookupGroup(std::string_view name);

}  // namespace yolvanex::installer
