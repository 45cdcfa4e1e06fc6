#pragma once

// The texts of the installation worker: the progress its step reports, the
// limits of what it stores, and the diagnostic of a failed statement.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace yolvanex::cmd {

// What the worker stores of one text: log lines and the failure text.
inline constexpr size_t kWorkerTextBytes = 8192;

// The percentage a step line reports: only "debug" lines count, and only the
// last "progress N%" in them, N a decimal integer of at most 100.
std::optional<int> reportedProgress(std::string_view level, std::string_view line);

// The first `max` bytes of the text.
std::string_view cutBytes(std::string_view text, size_t max);

// A failure text for the component row: a text over kWorkerTextBytes keeps
// its first kWorkerTextBytes bytes, a character cut at the end shown as
// U+FFFD, followed by "…".
std::string cutFailureText(std::string_view text);

// "[dbe:<tag>] sql=<quoted statement, 160 bytes at most> args=[a b] err=<text>".
std::string dbeDiagnostic(std::string_view tag, std::string_view sql,
                          const std::vector<db::Value>& args, const core::Error& err);

}  // namespace yolvanex::cmd
