#pragma once

// Runs one program under a context and answers a Status ("exit status N" is an
// error); run.h's Run/RunStreaming hand back a RunResult whose exit code is
// data instead.
//
// The command runner of the host steps and the handlers: an argv (never a
// shell string), a chosen environment and standard input, output handed over
// as it arrives, and a context whose end stops the program together with
// everything it started.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::exec {

enum class OutputStream { kStdout, kStderr };

// Where the program's standard error goes.
enum class StderrTo {
  kDiscard,  // /dev/null
  kOwnPipe,  // delivered as kStderr
  kStdout,   // the same pipe as standard output, in the order written
};

struct Command {
  std::string program;  // looked up in PATH when it holds no "/"
  std::vector<std::string> args;
  // "NAME=value" entries that replace inherited variables of the same name.
  std::vector<std::string> extra_env;
  std::string input;  // standard input; empty gives /dev/null
  StderrTo stderr_to = StderrTo::kDiscard;
};

// Receives output chunks as they are read, from the calling thread.
using CommandOutputSink = std::function<void(OutputStream stream, std::string_view chunk)>;

// A started program, until Wait has seen it end. The program runs in a
// process group of its own; when the context ends, the whole group is
// killed, so helpers it started (package scripts, daemons it forked) cannot
// hold the run open. Output still buffered is read for at most a second
// after the kill.
class StartedCommand {
 public:
  struct State;
  explicit StartedCommand(std::unique_ptr<State> state);
  StartedCommand(StartedCommand&&) noexcept;
  StartedCommand& operator=(StartedCommand&&) noexcept;
  // A command never waited for is killed and reaped.
  ~StartedCommand();

  // Feeds the input, hands every output chunk to the sink and reaps the
  // program. Errors: "exit status N" or "signal: killed" for a program that
  // did not succeed; the context's error when it was killed after it had
  // already succeeded; else a failure reading its output.
  core::Status Wait(const CommandOutputSink& sink = {});

 private:
  std::unique_ptr<State> state_;
};

// Starts the command. Errors: the context's error when it has already
// ended; a failure to find or start the program
// (`exec: "x": executable file not found in $PATH`, "fork/exec /p: ...").
core::Result<StartedCommand> StartCommand(const core::Context& ctx, const Command& command);

// StartCommand, then Wait.
core::Status RunCommand(const core::Context& ctx, const Command& command,
                        const CommandOutputSink& sink = {});

// The process environment with `extra` ("NAME=value") in place of inherited
// entries of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra);

// The program followed by its arguments, joined by single spaces.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace yolvanex::exec
