#pragma once

// What the installation worker runs: one host step per component id, with
// a log callback for its progress.

#include <functional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::installer {

// Receives every log line of a step with its level ("info", "debug", "ok",
// "warn", "error"). It may be called from more than one thread at once.
using LogFunc = std::function<void(std::string_view level, std::string_view line)>;

// One host step: runs under the context and reports through the log.
using Step = std::function<core::Status(const core::Context& ctx, const LogFunc& log)>;

// A step with the seconds it is expected to take.
struct StepEntry {
  Step step;
  int estimated_seconds = 0;
};

}  // namespace yolvanex::installer
