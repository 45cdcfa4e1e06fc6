#pragma once

// Runs one program and hands back how it ended as a RunResult, a non-zero exit
// being data rather than an error; command.h's RunCommand/StartCommand answer
// a Status instead, under a context, with standard input and chosen streams.
//
// Run runs one program to completion with an argv (never a shell string),
// captures both of its output streams and reports how it ended. It has no
// deadline, no retries and no logging of its own; callers that need those
// wrap it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::exec {

// How one run ended. A non-zero exit is not an error: callers test
// exit_code. `error` is set only when the program could not be started or
// running it failed on our side; exit_code is then -1.
struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;  // the exit status, or -1 when signalled or not run
  int signal = 0;      // the signal that ended the program, if one did
  std::optional<core::Error> error;
};

// The run as one success or error, for callers that only need to know
// whether the program did its job: the start failure itself, "exit status N"
// or "signal: killed".
core::Status Succeeded(const RunResult& result);

// Runs `name` (looked up in PATH when it holds no "/") with `args`, the
// process's environment and working directory, /dev/null as standard input,
// a cleared signal mask, default signal dispositions and no descriptors but
// 0, 1 and 2. Both outputs are drained concurrently, so a child filling one
// pipe while we read the other cannot deadlock.
RunResult Run(std::string_view name, const std::vector<std::string>& args = {});

// Receives one chunk of a child's output; false refuses it and ends the run.
using OutputSink = std::function<bool(std::string_view chunk)>;

// Runs `name` like Run, for a child whose output may be large and whose time
// is bounded: it leads a process group of its own, its environment is ours
// with each "NAME=value" of `extra_env` in place of ours of that name, its
// standard output goes to `on_output` chunk by chunk (stdout_text stays
// empty), its standard error is collected. The whole group is killed
// (SIGKILL, so the run ends "signal: killed") when `ctx` is done or
// `on_output` refuses a chunk.
RunResult RunStreaming(const core::Context& ctx, std::string_view name,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, const OutputSink& on_output);

// Runs `/usr/bin/sudo -- <absolute path of name> <args...>`. The program is
// resolved through resolveAbsBinary first, so what sudo runs does not depend
// on our PATH; a resolution failure is returned as is and nothing is started.
// Standard input is /dev/null, so sudo can never wait for a password.
RunResult RunSudo(std::string_view name, const std::vector<std::string>& args = {});

// Run as root, RunSudo otherwise.
RunResult RunPrivileged(std::string_view name, const std::vector<std::string>& args = {});

}  // namespace yolvanex::exec
