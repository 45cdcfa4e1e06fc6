/*
 * Runs real child processes through the installer's command calls and checks the error text they
 * return, the lines they log and how the processes end. The fixture's installers log into a
 * collector that each test reads once the call has returned. Two tests end a running command
 * through its context, one by cancelling it and one by a deadline, and expect the same "signal:
 * killed" wording. The last tests cover a free command check and a progress text without the
 * fixture.
 */
#include "installer/real_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/gotext.h"
#include "installer/components/verify.h"

namespace yolvanex::installer {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects what a step logs, as the worker would.
struct LogLines {
  // Held while a callback appends, so calls from more than one thread cannot corrupt the vector.
  // The tests read lines without it, after the command call has returned.
  std::mutex mu;
  std::vector<std::string> lines;  // "<level> <text>"

  // The callback captures this, so the LogLines object must stay alive and in place for as long as
  // an installer may log through it.
  LogFunc Func() {
    return [this](std::string_view level, std::string_view text) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(level) + " " + std::string(text));
    };
  }
};

class RealInstallerTest : public ::testing::Test {
 protected:
  realInstaller Installer(core::Context ctx = core::Context::Background()) {
    return realInstaller{.ctx = ctx, .log = log_.Func(), .id = "redis"};
  }
  LogLines log_;
};

// The script writes eight lines over both streams. The error keeps the last six of them, out3 to
// err8, joined with "; " after the exit status.
TEST_F(RealInstallerTest, FailureNamesTheCommandAndItsLastSixLines) {
  const std::string script =
      "for i in 1 2 3 4 5; do echo out$i; done; for i in 6 7 8; do echo err$i >&2; done; exit 1";
  auto result = Installer().input("", "sh", {"-c", script});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "sh -c " + script + " failed: exit status 1; out3; out4; out5; err6; err7; err8");
  EXPECT_EQ(log_.lines.front(), "info [command] sh -c " + script);
  // One "[command]" line plus eight output lines: the log holds the lines that the error's tail
  // leaves out.
  EXPECT_EQ(log_.lines.size(), 9u);
  EXPECT_THAT(log_.lines, Contains("info err8"));

  auto silent = Installer().input("", "false", {});
  ASSERT_FALSE(silent);
  // Without arguments the command text is still "false" plus a space, hence the two spaces before
  // "failed". Without output nothing follows the last "; ".
  EXPECT_EQ(silent.error().message(), "false  failed: exit status 1; ");
}

// Both variables get other values in the test process first, so the test fails if the child's
// settings merely fill in what is missing instead of replacing what is inherited.
TEST_F(RealInstallerTest, ChildGetsTheNonInteractiveEnvironmentOverInheritedValues) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("DEBIAN_FRONTEND", "dialog", 1);
  ASSERT_TRUE(Installer().input(
      "", "sh", {"-c", "env | grep -E '^(LC_ALL|DEBIAN_FRONTEND|NEEDRESTART_MODE)=' | sort"}));
  ::unsetenv("LC_ALL");
  ::unsetenv("DEBIAN_FRONTEND");
  // Skips the "[command]" line. The sort in the script makes the order independent of the order of
  // the environment.
  EXPECT_THAT(std::vector(log_.lines.begin() + 1, log_.lines.end()),
              ElementsAre("info DEBIAN_FRONTEND=noninteractive", "info LC_ALL=C",
                          "info NEEDRESTART_MODE=a"));
}

TEST_F(RealInstallerTest, FeedsStandardInputAndDropsCarriageReturns) {
  // "two" has no newline behind it and must still arrive as a line of its own.
  ASSERT_TRUE(Installer().input("one\r\ntwo", "cat", {}));
  EXPECT_THAT(log_.lines, ElementsAre("info [command] cat ", "info one", "info two"));
}

TEST_F(RealInstallerTest, OverlongLineEndsReadingWithoutHanging) {
  // 2097152 bytes are 2 MiB, twice the limit, written as one line of "a". The script's last
  // command succeeds, so the expected error comes from reading, not from the exit status.
  const std::string script =
      "head -c 2097152 /dev/zero | tr '\\0' a; echo; echo after; echo still >&2";
  auto result = Installer().input("", "sh", {"-c", script});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "read command output: line longer than 1 MiB");
  // Standard error is still logged after standard output has hit the limit, while "after", which
  // follows the long line on the same stream, is not.
  EXPECT_THAT(log_.lines, Contains("info still"));
  EXPECT_THAT(log_.lines, ::testing::Not(Contains("info after")));
}

TEST_F(RealInstallerTest, StartFailureIsReturnedAsItIs) {
  auto result = Installer().input("", "yol-no-such-program", {"x"});
  ASSERT_FALSE(result);
  // Unlike a non-zero exit, this error has no "failed:" part and does not repeat the argument "x".
  EXPECT_EQ(result.error().message(),
            R"(exec: "yol-no-such-program": executable file not found in $PATH)");
}

// A missing stat file leaves the text empty, which counts as gone. The state letter follows the
// command name's closing parenthesis, hence the search for ") Z ".
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // A zombie waiting for its reaper no longer runs.
  return text.empty() || text.find(") Z ") != std::string::npos;
}

TEST_F(RealInstallerTest, ContextEndKillsTheWholeProcessGroup) {
  // The context ends once the background sleep is known to run, the way a
  // deadline ends it in the middle of a package installation.
  const core::Context ctx = core::Context::Background().WithCancel();
  // The log callback writes this and the time below by reference; the test reads them after input
  // has returned.
  int background = 0;
  std::chrono::steady_clock::time_point ended;
  realInstaller installer{.ctx = ctx,
                          .log =
                              [&](std::string_view, std::string_view line) {
                                if (line.starts_with("[command]")) return;
                                // Apart from the command line, the script prints just the
                                // background process id, from "echo $!".
                                background = std::stoi(std::string(line));
                                // Taken right before the cancel, so the measured time covers the
                                // kill and not the start of the shell.
                                ended = std::chrono::steady_clock::now();
                                ctx.Cancel();
                              },
                          .id = "redis"};
  auto result = installer.input("", "sh", {"-c", "sleep 30 & echo $!; sleep 30"});
  const auto took = std::chrono::steady_clock::now() - ended;
  ASSERT_FALSE(result);
  // A substring match, because the text after "; " holds the process id, which differs from run to
  // run.
  EXPECT_THAT(result.error().message(), HasSubstr(" failed: signal: killed; "));
  // Not waited for the command's own end, 30 s after its start.
  EXPECT_LT(took, 15s);
  // Without a real id the loop below would look for /proc/0, find nothing and take the process for
  // gone.
  ASSERT_GT(background, 0);
  // The background sleep is not the process that input started itself, so its end may show a
  // little later and is polled for.
  for (int i = 0; i < 3000 && !ProcessGone(background); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ProcessGone(background)) << "background sleep " << background << " survived";
}

TEST_F(RealInstallerTest, DeadlineEndsTheCommand) {
  const core::Context ctx = core::Context::Background().WithTimeout(200ms);
  auto result = Installer(ctx).input("", "sleep", {"30"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sleep 30 failed: signal: killed; ");
}

TEST_F(RealInstallerTest, ExecOutputKeepsStandardOutputOnlyAndLogsNothing) {
  auto output = Installer().execOutput("sh", {"-c", "echo kept; echo dropped >&2"});
  ASSERT_TRUE(output);
  // The captured text keeps its final newline, unlike logged lines.
  EXPECT_EQ(*output, "kept\n");
  EXPECT_TRUE(log_.lines.empty());
  auto failed = Installer().execOutput("sh", {"-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
}

TEST_F(RealInstallerTest, UnknownComponentIsNotInstalled) {
  auto result = Installer().install("nginx");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), R"(unsupported component "nginx")");
}

TEST(CheckCommandTest, FailureCarriesBothStreamsTrimmed) {
  auto result = checkCommand(core::Context::Background(), "sh",
                             {"-c", "echo ' out'; echo 'err ' >&2; exit 2"});
  ASSERT_FALSE(result);
  // The outer blanks around the two outputs are gone, but the newline between "out" and "err"
  // stays.
  EXPECT_EQ(result.error().message(), "sh: exit status 2 (out\nerr)");
  EXPECT_TRUE(checkCommand(core::Context::Background(), "true", {}));
}

TEST(ProgressLineTest, NamesComponentAndPercent) {
  EXPECT_EQ(ProgressLine("php84", 50), "[php84] progress 50%");
}

}  // namespace
}  // namespace yolvanex::installer
