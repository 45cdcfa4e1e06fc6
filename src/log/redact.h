#pragma once

// The filter every written log byte passes: secrets are masked by pattern
// wherever they appear, so that a careless attribute cannot leak them.

#include <string>
#include <string_view>

namespace yolvanex::log {

// `text` with every redaction rule applied in order, each to the result of
// the one before.
std::string Redact(std::string_view text);

}  // namespace yolvanex::log
