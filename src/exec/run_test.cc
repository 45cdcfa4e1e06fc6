#include "exec/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace yolvanex::exec {
namespace {

TEST(Run, ReportsHowTheProgramEnded) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out, err, status;
  };
  const Case cases[] = {
      {"true", {}, 0, "", "", ""},
      {"false", {}, 1, "", "", "exit status 1"},
      {"sh", {"-c", "printf 'a b'; printf oops >&2; exit 3"}, 3, "a b", "oops", "exit status 3"},
      {"sh", {"-c", "printf partial; kill -9 $$"}, -1, "partial", "", "signal: killed"},
      {"/bin/sh", {"-c", "exit 255"}, 255, "", "", "exit status 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.args.empty() ? "" : c.args.back()));
    RunResult r = exec::Run(c.name, c.args);
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    auto status = Succeeded(r);
    EXPECT_EQ(status ? "" : status.error().message(), c.status);
  }
}

TEST(Run, ErrorsOnlyWhenTheProgramCannotStart) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"yol-no-such-program",
       {},
       R"(run yol-no-such-program: exec: "yol-no-such-program": executable file not found in $PATH)"},
      {"/nonexistent/prog",
       {},
       "run /nonexistent/prog: fork/exec /nonexistent/prog: no such file or directory"},
      {"/tmp", {}, "run /tmp: fork/exec /tmp: permission denied"},
      {"echo", {std::string("a\0b", 3)}, "run echo: fork/exec /usr/bin/echo: invalid argument"},
  };
  for (const auto& c : cases) {
    RunResult r = exec::Run(c.name, c.args);
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ("run " + c.name + ": " + Succeeded(r).error().message(), c.error);
  }
}

TEST(Run, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr is filled first: a runner reading stdout to the end before
  // touching stderr would wait forever on a child blocked on a full pipe.
  constexpr size_t kSize = 10 << 20;
  std::string script = "head -c " + std::to_string(kSize) + " /dev/zero >&2; head -c " +
                       std::to_string(kSize) + " /dev/zero";
  RunResult r = exec::Run("sh", {"-c", script});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), kSize);
  EXPECT_EQ(r.stderr_text.size(), kSize);
}

TEST(Run, ChildStartsClean) {
  // What a daemon carries must not leak into the programs it runs: a
  // descriptor opened without close-on-exec, a blocked signal, an ignored
  // SIGPIPE, and whatever standard input the daemon has.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  RunResult fd = exec::Run("sh", {"-c", "test -e /proc/self/fd/" + std::to_string(leaked)});
  RunResult blocked = exec::Run("sed", {"-n", "s/^SigBlk:\\t//p", "/proc/self/status"});
  RunResult ignored = exec::Run("sed", {"-n", "s/^SigIgn:\\t//p", "/proc/self/status"});
  RunResult in = exec::Run("cat");

  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);

  EXPECT_EQ(fd.exit_code, 1) << "descriptor " << leaked << " was inherited";
  EXPECT_EQ(blocked.stdout_text, "0000000000000000\n");
  // glibc's spawn leaves its two internal real-time signals (32, 33) ignored;
  // no program uses them. Every standard signal must be at its default.
  EXPECT_EQ(std::stoull(ignored.stdout_text, nullptr, 16) & 0x7fffffffu, 0u) << ignored.stdout_text;
  EXPECT_EQ(in.exit_code, 0);
  EXPECT_EQ(in.stdout_text, "");
}

// The streaming run ends the child's whole group, a grandchild holding the
// pipe included, at the context's end or at a refused chunk; the environment
// given replaces ours for the same name.
TEST(RunStreaming, OutputEnvironmentAndEnd) {
  using namespace std::chrono_literals;
  ::setenv("YOL_RUN_TEST", "ours", 1);
  std::string out;
  auto keep = [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  };
  RunResult r = RunStreaming(core::Context::Background(), "sh",
                             {"-c", "printf \"$YOL_RUN_TEST $YOL_EXTRA\"; printf err >&2"},
                             {"YOL_RUN_TEST=theirs", "YOL_EXTRA=x"}, keep);
  EXPECT_TRUE(Succeeded(r));
  EXPECT_EQ(out, "theirs x");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "err");

  // The context ends once the output is in, while the grandchild sleeps
  // (a deadline would race a loaded machine's start of sh).
  const auto started = std::chrono::steady_clock::now();
  out.clear();
  const core::Context running = core::Context::Background().WithCancel();
  r = RunStreaming(running, "sh", {"-c", "printf begun; sleep 30 & wait"}, {},
                   [&](std::string_view chunk) {
                     out.append(chunk);
                     if (out == "begun") running.Cancel();
                     return true;
                   });
  EXPECT_EQ(Succeeded(r).error().message(), "signal: killed");
  EXPECT_EQ(out, "begun");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the sleeping grandchild was left";

  size_t chunks = 0;
  r = RunStreaming(core::Context::Background(), "sh", {"-c", "yes & wait"}, {},
                   [&](std::string_view) { return ++chunks < 3; });
  EXPECT_EQ(Succeeded(r).error().message(), "signal: killed");
  EXPECT_EQ(chunks, 3u);

  r = RunStreaming(core::Context::Background(), "yol-no-such-program", {}, {}, keep);
  EXPECT_EQ(Succeeded(r).error().message(),
            R"(exec: "yol-no-such-program": executable file not found in $PATH)");
}

TEST(RunSudo, ResolutionFailureStartsNothing) {
  RunResult r = exec::RunSudo("");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "resolveAbsBinary: empty name");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.stdout_text + r.stderr_text, "");
}

}  // namespace
}  // namespace yolvanex::exec
