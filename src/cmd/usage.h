#pragma once

// The version and help commands.

#include <string_view>

namespace yolvanex::cmd {

inline constexpr std::string_view kVersion = "1.0.0";

// The help text, without the line break that ends it when printed.
extern const std::string_view kHelpText;

// "yolvanex 1.0.0" on standard output, or just "yolvanex" when technical
// details are hidden. Always 0.
int cmdVersion();

// The help text on standard error. Always 0.
int cmdHelp();

}  // namespace yolvanex::cmd
