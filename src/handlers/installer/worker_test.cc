// Worker processes: how they start, what of their output is kept, and how
// their process groups are stopped.

#include "handlers/installer/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "handlers/installer/handlers.h"

namespace yolvanex::handlers {
namespace {

// Splits each line at its first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '='
// are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(WorkerProcessTest, StartsAloneInItsGroupAndDirectoryWithTheDaemonsPort) {
  ::setenv("YOLVANEX_PORT", "1111", 1);
  const std::string dir = ::testing::TempDir() + "worker-launch";
  std::filesystem::create_directories(dir);
  // Field 5 of /proc/PID/stat is the process group; splitting at spaces works because the name
  // "sh" in field 2 holds none. The final exec keeps the pid, so the /proc checks below still look
  // at the process that printed these lines.
  const std::string script =
      "echo pid=$$\n"
      "echo pgid=$(cut -d' ' -f5 /proc/$$/stat)\n"
      "echo cwd=$(pwd -P)\n"
      "echo stdin=$(readlink /proc/$$/fd/0)\n"
      "echo port=$YOLVANEX_PORT\n"
      "echo first; echo second >&2; echo third\n"
      "exec sleep 30\n";
  auto worker = workerProcess::Start(
      {.argv = {"/bin/sh", "-c", script}, .dir = dir, .extra_env = {"YOLVANEX_PORT=8443"}});
  ::unsetenv("YOLVANEX_PORT");
  ASSERT_TRUE(worker) << worker.error().message();
  const pid_t pid = (*worker)->pid();
  // Once the shell has become sleep, only what it inherited is open: the
  // shell's own passing descriptors are gone.
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  // Both conditions are needed: "third" shows that the script has written everything, the comm
  // name that the exec has happened. A failed read counts as not yet.
  while (!(*worker)->output().String().ends_with("third") ||
         core::ReadFile(comm).value_or("") != "sleep\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What the worker holds, seen from outside, so that no descriptor of the
  // looking shell itself shows up. Right after the exec the dynamic loader
  // of sleep still holds the libraries it opens for a moment; a descriptor
  // the worker inherited stays.
  const auto open_fds = [&] {
    std::vector<int> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
    std::ranges::sort(fds);
    return fds;
  };
  const std::vector<int> inherited = {0, 1, 2};
  std::vector<int> fds = open_fds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // On timeout the last list read goes to the check below, which then prints the descriptors that
  // stayed open.
  while (fds != inherited && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fds = open_fds();
  }
  EXPECT_EQ(fds, inherited);
  ::kill(-pid, SIGKILL);
  // The negative pid addressed the whole group, which works because the worker's group id is its
  // own pid.
  EXPECT_EQ(extractSignalFromExit((*worker)->Wait()), SIGKILL);

  const std::string out = (*worker)->output().String();
  // Not const: operator[] adds an empty value for a missing key, so a line the script never
  // printed fails its comparison.
  auto values = KeyValues(out);
  EXPECT_EQ(values["pid"], std::to_string((*worker)->pid()));
  EXPECT_EQ(values["pgid"], values["pid"]);
  // pwd -P prints the path with symlinks resolved, so the expected path must be resolved too.
  EXPECT_EQ(values["cwd"], std::filesystem::canonical(dir).string());
  EXPECT_EQ(values["stdin"], "/dev/null");
  // The variable was 1111 in this process when the worker started, so 8443 proves that extra_env
  // wins over the inherited value.
  EXPECT_EQ(values["port"], "8443");
  // "second" went to stderr, yet stands between the two stdout lines: both streams are kept in one
  // order of writing. The last newline is trimmed.
  EXPECT_TRUE(out.ends_with("first\nsecond\nthird")) << out;
}

TEST(WorkerProcessTest, ALeftOverProcessHoldingTheOutputDoesNotHoldTheWait) {
  // The background sleep inherits the output and would keep it open for 30 seconds after the shell
  // has exited with 4. Wait gets 300 ms, and the limit of 10 seconds leaves room for a slow
  // machine while still being far below 30.
  auto worker =
      workerProcess::Start({.argv = {"/bin/sh", "-c", "echo started; sleep 30 & exit 4"}});
  ASSERT_TRUE(worker) << worker.error().message();
  const auto before = std::chrono::steady_clock::now();
  auto status = (*worker)->Wait(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(extractSignalFromExit(status), -1);
  EXPECT_EQ((*worker)->output().String(), "started");
  ::kill(-(*worker)->pid(), SIGKILL);
}

TEST(WorkerProcessTest, AMissingProgramFailsToStart) {
  // A program that can't be executed is an error of Start itself, not a worker that exits early,
  // and the message names the path.
  auto worker = workerProcess::Start({.argv = {"/nonexistent/yolvanex"}});
  ASSERT_FALSE(worker);
  EXPECT_NE(worker.error().message().find("/nonexistent/yolvanex"), std::string::npos);
}

TEST(WorkerOutputTailTest, KeepsTheLastBytesInWriteOrder) {
  {
    // 10000 bytes against a tail of 8192: the first 1808 go, so the B at index 1808 is the oldest
    // byte kept.
    workerOutputTail tail;
    std::string big(10000, 'a');
    big.replace(10000 - 8192, 1, "B");
    tail.Write(big);
    EXPECT_EQ(tail.String(), "B" + std::string(8191, 'a'));
  }
  {
    // The cut falls inside an earlier write: 5000 + 5000 bytes are 1808 too many, which leaves
    // 4999 - 1808 = 3191 of the x's.
    workerOutputTail tail;
    tail.Write(std::string(4999, 'x') + "y");
    tail.Write(std::string(5000, 'z'));
    EXPECT_EQ(tail.String(), std::string(3191, 'x') + "y" + std::string(5000, 'z'));
  }
  {
    // "é" is two bytes; cutting its first leaves one invalid byte.
    workerOutputTail tail;
    // 2 + 8191 bytes are one too many. The half character left over is shown as U+FFFD, which
    // takes three bytes, so the string can be longer than 8192.
    tail.Write("é");
    tail.Write(std::string(8191, 'a'));
    EXPECT_EQ(tail.String(), "\xEF\xBF\xBD" + std::string(8191, 'a'));
    // The same cut within a single write, which also pushes out all that was there before.
    tail.Write("é" + std::string(8191, 'b'));
    EXPECT_EQ(tail.String(), "\xEF\xBF\xBD" + std::string(8191, 'b'));
  }
  {
    workerOutputTail tail;
    // Three invalid bytes in a row become one U+FFFD, and blanks are trimmed at both ends.
    tail.Write("  \xFF\xFE\xFD ok \n");
    EXPECT_EQ(tail.String(), "\xEF\xBF\xBD ok");
  }
}

// Returns the raw wait status, not the exit code: on Linux "exit 4" gives 1024. The child leaves
// by _exit if the exec fails, so it never runs the test program's exit handlers.
int ExitOf(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ExtractSignalFromExitTest, NamesTheSignalOrAnExitOfItsOwn) {
  // No status and a clean exit both give 0, a failing exit gives -1, and a death by signal gives
  // the signal's number.
  EXPECT_EQ(extractSignalFromExit(std::nullopt), 0);
  EXPECT_EQ(extractSignalFromExit(ExitOf("exit 0")), 0);
  EXPECT_EQ(extractSignalFromExit(ExitOf("exit 4")), -1);
  EXPECT_EQ(extractSignalFromExit(ExitOf("kill -KILL $$")), 9);
}

TEST(InstalledWorkerTest, OnlyADaemonWithoutRootOnTheStandardDirectories) {
  struct Case {
    uid_t euid;
    std::string state, db;
    bool test_mode, want;
  };
  // The first two rows differ only in spelling, so paths are compared in normal form. Each later
  // row changes one condition and must turn the answer to false.
  const Case cases[] = {
      {1000, "/var/lib/yolvanex/", "/var/lib/yolvanex/db", false, true},
      {1000, "/var/lib/yolvanex", "/var/lib/yolvanex/./db/", false, true},
      {1000, "/var/lib/yolvanex", "/srv/other/db", false, false},
      {1000, "/var/lib/yolvanex", "/var/lib/yolvanex/db", true, false},
      {0, "/var/lib/yolvanex", "/var/lib/yolvanex/db", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(useInstalledWorker(c.euid, c.state, c.db, c.test_mode), c.want)
        << c.euid << " " << c.state << " " << c.db << " " << c.test_mode;
  }
  // With -n sudo fails instead of asking for a password, and "--" ends its own options.
  EXPECT_EQ(installedWorkerCommand("start", 42, "redis"),
            (std::vector<std::string>{"/usr/bin/sudo", "-n", "--",
                                      "/usr/local/lib/yolvanex/installer-worker.sh", "start", "42",
                                      "redis"}));
}

TEST(InstalledWorkerTest, TheDirectWorkerIsThisProgramsOwnCommandWithTheDaemonsPort) {
  InstallerHandler h;
  h.StateDir = "/srv/state";
  h.DBDir = "/srv/state/db";
  h.ListenPort = "8443";
  auto launch = h.workerLaunchFor(42, "redis", /*test_mode=*/true);
  EXPECT_EQ(launch.argv,
            (std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(),
                                      "install-worker", "/srv/state", "42", "redis",
                                      "/srv/state/db", "--test-mode=1"}));
  EXPECT_EQ(launch.dir, "/srv/state");
  EXPECT_EQ(launch.extra_env, (std::vector<std::string>{"YOLVANEX_PORT=8443"}));
  // Without test mode the last argument is left out, not passed as 0: six arguments instead of
  // seven.
  EXPECT_EQ(h.workerLaunchFor(42, "redis", false).argv.size(), 6u);
}

TEST(TerminateProcessGroupsTest, AGroupIgnoringTermIsKilled) {
  auto worker = workerProcess::Start(
      {.argv = {"/bin/sh", "-c",
                "trap 'echo term' TERM; echo ready; while :; do sleep 0.1; done"}});
  ASSERT_TRUE(worker) << worker.error().message();
  // "ready" is printed after the trap is set. A TERM sent earlier would end the shell at once, and
  // the status below would show SIGTERM.
  while ((*worker)->output().String().find("ready") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 0 and -5 are no group ids and must be skipped: negated for kill, 0 would hit the test's own
  // group and -5 the process 5.
  terminateProcessGroups({0, -5, (*worker)->pid()}, std::chrono::milliseconds(500));
  auto status = (*worker)->Wait();
  EXPECT_EQ(extractSignalFromExit(status), SIGKILL);
  // The trap's output shows that TERM came first and that the group had time to react before the
  // KILL.
  EXPECT_NE((*worker)->output().String().find("term"), std::string::npos);
}

}  // namespace
}  // namespace yolvanex::handlers
