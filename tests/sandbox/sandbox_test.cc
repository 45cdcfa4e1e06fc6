/*
 * Exercises the sandbox from end to end: cases script fakes with Answer, start them as real
 * processes, then compare the results, the call log and the files left behind with what was asked
 * for. Spawn runs a program with all three standard streams on pipes and returns an Outcome;
 * Answers probes Unix sockets that effects leave. Answers and environment changes have to be in
 * place before the Spawn they are meant for. HostPath gives the host's view of a path, which shows
 * that nothing written inside got out.
 */
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace yolvanex::sandbox {
namespace {

using ::testing::ElementsAre;

// An exit code of -1 means that the program could not be started or that it was ended by a signal.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Takes over the descriptor and closes it. Reading ends only once no process holds the write end
// any more, so a child that leaves a background process with an inherited pipe would keep this
// waiting.
std::string Drain(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

// Runs argv by absolute path, as the product does, feeding it `input`.
Outcome Spawn(std::vector<std::string> argv, const std::string& input = "") {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 places on 0,
  // 1 and 2 do not carry the flag and survive the exec.
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> cargv;
  // The pointers refer to the strings in argv, which is this function's own copy and must stay
  // unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  // Passing environ hands on variables a test has set with setenv. The program is not looked up in
  // PATH, so argv[0] has to be a path.
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held out[1] or err[1] itself, Drain would
  // never see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome result;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << rc;
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // Input and both outputs move at the same time. Were they handled in turn, a child blocked on
  // one full pipe and a parent waiting on another could stall each other. Closing in[1] afterwards
  // gives the child its end of input.
  std::thread feeder([&] {
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
  });
  std::thread err_reader([&] { result.err = Drain(err[0]); });
  result.out = Drain(out[0]);
  err_reader.join();
  feeder.join();
  int status;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

using SandboxDemoTest = SandboxTest;

TEST_F(SandboxDemoTest, WritesUnderEtcAndCallsSystemctlWithoutTouchingTheHost) {
  // Noted before anything is written, because the host may have this directory already; the last
  // check asks only that this has not changed.
  const bool host_had_dir = std::filesystem::exists(HostPath("/etc/yolvanex"));
  Answer("/usr/bin/systemctl", {.args = {"is-active"}, .out = "active\n"});

  ASSERT_TRUE(std::filesystem::is_directory("/etc/yolvanex"));
  std::ofstream("/etc/yolvanex/yolvanex.env") << "A=1\n";
  // No answer starts with daemon-reload, so this call gets the default of exit 0 and no output,
  // yet it is still logged.
  Outcome reload = Spawn({"/usr/bin/systemctl", "daemon-reload"});
  Outcome active = Spawn({"/usr/bin/systemctl", "is-active", "yolvanex"});

  EXPECT_EQ(reload.exit_code, 0);
  EXPECT_EQ(reload.out, "");
  EXPECT_EQ(active.exit_code, 0);
  EXPECT_EQ(active.out, "active\n");
  auto calls = Calls("/usr/bin/systemctl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].argv, ElementsAre("/usr/bin/systemctl", "daemon-reload"));
  EXPECT_THAT(calls[1].Args(), ElementsAre("is-active", "yolvanex"));

  EXPECT_FALSE(std::filesystem::exists(HostPath("/etc/yolvanex/yolvanex.env")));
  EXPECT_EQ(std::filesystem::exists(HostPath("/etc/yolvanex")), host_had_dir);
}

TEST_F(SandboxDemoTest, FakesAnswerFromTheirScriptAndLogWhatTheyGot) {
  const std::string absent = "/usr/sbin/yol-sandbox-absent";
  // The host's view is asked because inside the sandbox a fake already stands at this path.
  ASSERT_FALSE(std::filesystem::exists(HostPath(absent))) << "the host has a program by that name";
  RecordEnv({"YOL_SANDBOX_PROBE"});
  setenv("YOL_SANDBOX_PROBE", "seen", 1);
  Answer(absent, {.args = {"start"},
                  .err = "busy\n",
                  .exit_code = 3,
                  .times = 1,
                  .effects = {FakeEffect::Socket("/run/yolvanex/ready.sock"),
                              FakeEffect::Write("/etc/yolvanex/started", "yes", 0600)}});
  // The first answer serves one call only, so the first "start" exits 3 and the second falls
  // through to this one. "stop" matches neither and gets the default.
  Answer(absent, {.args = {"start"}, .out = "started\n"});

  Outcome first = Spawn({absent, "start", "now"}, "line one\nline two\n");
  Outcome second = Spawn({absent, "start"});
  Outcome other = Spawn({absent, "stop"});

  EXPECT_EQ(first.exit_code, 3);
  EXPECT_EQ(first.err, "busy\n");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "started\n");
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_EQ(other.out + other.err, "");

  struct stat st;
  ASSERT_EQ(stat("/run/yolvanex/ready.sock", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(stat("/etc/yolvanex/started", &st), 0);
  // The mask removes the file type bits and leaves the permissions, which must be the 0600 given
  // to the Write effect.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto calls = Calls(absent);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].input, "line one\nline two\n");
  EXPECT_EQ(calls[0].env.at("YOL_SANDBOX_PROBE"), "seen");
  EXPECT_EQ(calls[0].cwd, std::filesystem::current_path().string());
  EXPECT_THAT(calls[2].Args(), ElementsAre("stop"));
  EXPECT_TRUE(Calls("/usr/bin/systemctl").empty());
  EXPECT_FALSE(std::filesystem::exists(HostPath(absent)));
}

// True when something accepts a connection on the Unix socket at `path`.
bool Answers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the field is copied, and the zeroed struct supplies the closing NUL
  // that copy does not add.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket file without a listener refuses the connection and a missing file fails as well, so
  // both give false.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST_F(SandboxDemoTest, AListenEffectLeavesASocketThatAnswersAndASocketEffectOneThatRefuses) {
  Answer("/usr/bin/systemctl",
         {.args = {"start"}, .effects = {FakeEffect::Listen("/run/yolvanex/php.sock")}});
  Answer("/usr/bin/systemctl",
         {.args = {"stop"}, .effects = {FakeEffect::Socket("/run/yolvanex/dead.sock")}});

  // The call returns although its listener lives on: it kept none of the
  // pipes that Spawn reads to their end.
  EXPECT_EQ(Spawn({"/usr/bin/systemctl", "start", "site.service"}).exit_code, 0);
  EXPECT_EQ(Spawn({"/usr/bin/systemctl", "stop", "other.service"}).exit_code, 0);

  EXPECT_TRUE(Answers("/run/yolvanex/php.sock"));
  // Asked twice to show that the listener goes on after its first connection.
  EXPECT_TRUE(Answers("/run/yolvanex/php.sock"));
  EXPECT_FALSE(Answers("/run/yolvanex/dead.sock"));

  // A restarted service replaces the socket; the new listener answers.
  ASSERT_EQ(unlink("/run/yolvanex/php.sock"), 0);
  // The old listener was bound to the removed file, so nothing can reach it by this path any more.
  EXPECT_FALSE(Answers("/run/yolvanex/php.sock"));
  // The "start" answer sets no limit on its calls, so its Listen effect runs again and binds a new
  // socket.
  EXPECT_EQ(Spawn({"/usr/bin/systemctl", "start", "site.service"}).exit_code, 0);
  EXPECT_TRUE(Answers("/run/yolvanex/php.sock"));
}

}  // namespace
}  // namespace yolvanex::sandbox
