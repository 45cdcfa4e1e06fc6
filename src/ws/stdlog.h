#pragma once

#include <string_view>

namespace yolvanex::ws {

// Writes `line` to standard error as a plain log line: the local date and
// time ("2026/12/15 23:36:20 "), the line and a newline, in one write.
void PrintLogLine(std::string_view line);

}  // namespace yolvanex::ws
