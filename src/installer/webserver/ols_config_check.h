#pragma once

// The web server's own test of its configuration, run after the generated
// configuration has been written and before it is applied.

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::installer {

inline constexpr std::string_view kOpenLiteSpeedBinary = "/usr/local/lsws/bin/openlitespeed";

// Runs `openlitespeed -t` under the context. Passes only when the command
// succeeds and none of its output (both streams) holds "[ERROR]" in any case:
// the server reports some configuration errors with a success status.
core::Status validateOLS(const core::Context& ctx);

}  // namespace yolvanex::installer
