#pragma once

// The initial-credentials file: written once, at the daemon's first start,
// with the generated administrator password; printed by show-creds.

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace yolvanex::cmd {

inline constexpr char kInitialCredsFile[] = "admin_initial_creds";

// The file's content, created at `now`.
std::string InitialCredsText(std::string_view username, std::string_view password, bool development,
                             const core::Time& now);

// Creates `state_dir` (0755, with parents) and, when it holds no
// admin_initial_creds yet, writes one (0600). An existing file is never
// rewritten. Returns the file's path in both cases.
core::Result<std::string> writeInitialAdminCreds(std::string_view state_dir,
                                                 std::string_view username,
                                                 std::string_view password, bool development,
                                                 const core::Clock& clock = core::SystemClock());

}  // namespace yolvanex::cmd
