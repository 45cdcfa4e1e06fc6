#pragma once

// What every command-line command has in common: it takes the arguments that
// follow its command word and returns the process exit code.

#include <string>
#include <vector>

namespace yolvanex::cmd {

using Args = std::vector<std::string>;

// The service unit the commands restart and whose environment file they edit.
inline constexpr char kServiceName[] = "yolvanex.service";
inline constexpr char kDefaultStateDir[] = "/var/lib/yolvanex";

}  // namespace yolvanex::cmd
