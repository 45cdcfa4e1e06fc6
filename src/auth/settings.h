#pragma once

// One row of the System store's `settings` table.

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace yolvanex::auth {

// The setting's value; empty when the key has no row. A NULL value or a
// failing store is an error ("get setting <key>: ...").
core::Result<std::string> GetSetting(db::DB& system, std::string_view key);

// Creates the setting or replaces its value, stamping it with the current
// time ("set setting <key>: ...").
core::Status SetSetting(db::DB& system, std::string_view key, std::string_view value);

}  // namespace yolvanex::auth
