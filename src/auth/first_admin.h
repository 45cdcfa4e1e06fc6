#pragma once

// The first administrator, created when the System store has none.

#include <string>

#include "core/error.h"
#include "db/db.h"

namespace yolvanex::auth {

// The name of the default administrator.
inline constexpr std::string_view kDefaultAdminName = "yol_spark";

struct FirstAdmin {
  std::string username;
  std::string password;  // in clear, shown once; kept nowhere else
  bool created = false;
};

// Creates `yol_spark` with the role "admin" when no administrator exists,
// and records that installation has not completed unless that setting is
// already there. In development, YOLVANEX_RESET_DEV_ADMIN first removes
// every administrator, and YOLVANEX_DEV_ADMIN_PASSWORD (when not empty) is
// the password; otherwise it is a fresh random one. With an administrator
// present nothing changes and `created` is false.
core::Result<FirstAdmin> BootstrapFirstAdmin(db::DB& system);

}  // namespace yolvanex::auth
