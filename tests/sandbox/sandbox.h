#pragma once

// Scripting the recording fakes of the sandbox (yol_sandbox_run) from a GoogleTest case,
// and reading what they were called with. See README.md in this folder.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace yolvanex::sandbox {

// Something a fake does before it answers.
struct FakeEffect {
  nlohmann::ordered_json spec;

  // Writes `data` to `path` with `mode`.
  static FakeEffect Write(std::string path, std::string data, int mode = 0644);
  // Leaves a Unix socket file at `path`, as a daemon that has started would.
  static FakeEffect Socket(std::string path);
  // Leaves a detached listener on the Unix socket at `path` that accepts and
  // closes connections until the sandbox ends (or the socket file is removed
  // or replaced), as a daemon that has started and answers would.
  static FakeEffect Listen(std::string path);
  // Runs `argv` (found through PATH) and fails the call when it fails.
  static FakeEffect Run(std::vector<std::string> argv);
};

// How a fake answers the calls whose arguments start with `args`.
struct FakeAnswer {
  std::vector<std::string> args;  // empty: every call
  std::string out;
  std::string err;
  int exit_code = 0;
  int times = 0;  // answer this many calls, then fall through to later answers; 0: every call
  std::vector<FakeEffect> effects;
};

// One call of a fake, as it logged it.
struct FakeCall {
  std::string program;                     // the faked path
  std::vector<std::string> argv;           // argv[0] is the faked path
  std::string input;                       // all of stdin
  std::map<std::string, std::string> env;  // the variables asked for with RecordEnv
  std::string cwd;

  // The arguments after the program.
  std::vector<std::string> Args() const {
    return {argv.begin() + (argv.empty() ? 0 : 1), argv.end()};
  }
};

// True inside the sandbox (yol_sandbox_run), in a mount namespace of its own.
bool Active();

// The sandbox's state directory; empty outside a sandbox.
std::string StateDir();

// `path` as the host outside the sandbox sees it, to show that a test left the
// host alone. Empty outside a sandbox.
std::string HostPath(std::string_view path);

// Adds an answer for `program` (the path given to --fake). Answers are tried in
// the order they were added; a call that matches none exits 0 without output.
void Answer(std::string_view program, FakeAnswer answer);

// Makes every later call also log these environment variables.
void RecordEnv(std::vector<std::string> names);

// Every call so far, in order; only those of `program` when it is given.
std::vector<FakeCall> Calls(std::string_view program = {});

// Each call of `program` so far as its arguments joined by blanks
// ("restart lsws").
std::vector<std::string> CallLines(std::string_view program);

struct ShellResult {
  int status = -1;  // the exit status; -1 when the shell did not exit
  std::string out;  // both streams
};

// Runs `line` with /bin/sh, for the real host tools a test inspects with.
ShellResult Shell(const std::string& line);

// Whether a live process runs exactly `argv` (a zombie has no command line),
// to show that a stopped command left no helper behind. Give it a command
// line no other process has.
bool ProcessRuns(const std::vector<std::string>& argv);

// Forgets the answers and the calls logged so far.
void Reset();

// Base fixture for tests that touch host paths: skips the case outside a
// sandbox, so that running the binary by hand can never write to the host,
// and starts every case with no answers and an empty call log.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace yolvanex::sandbox
