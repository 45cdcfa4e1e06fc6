#pragma once

// What the hosting-account code and the owner routes agree on: the default
// administrator's fixed owner, where owners live and the lowest identity a
// hosting owner may have.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace yolvanex::handlers {

// The owner of the default administrator's hosting account, always.
inline constexpr std::string_view kDefaultOwnerName = "white_plum";

// Identities below this are the host's own accounts, never a hosting owner.
inline constexpr uid_t kFirstOwnerID = 1000;

// The home of a hosting owner: "/home/<owner>".
inline std::string OwnerHome(std::string_view owner) { return "/home/" + std::string(owner); }

}  // namespace yolvanex::handlers
