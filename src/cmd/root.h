#pragma once

namespace yolvanex::cmd {

// True when we run with effective user id 0. Otherwise prints the refusal on
// standard error and returns false; the caller then exits with code 1.
[[nodiscard]] bool requireRoot();

}  // namespace yolvanex::cmd
