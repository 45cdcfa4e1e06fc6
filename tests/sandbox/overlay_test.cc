// The copy-on-write overlay of the sandbox (yol_sandbox_run): the real account tools
// change a private /etc, and a file mounted below an overlaid directory is
// copied into it rather than bound back, so writing there stays inside.

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sandbox/sandbox.h"

namespace yolvanex::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line and returns its standard output; a failure
// fails the case.
std::string Shell(const std::string& line) {
  std::string out;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen " << line;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line << "\n" << out;
  return out;
}

using OverlayTest = SandboxTest;

TEST_F(OverlayTest, AccountsAddedInsideNeverReachTheHost) {
  Shell(
      "useradd --user-group --no-create-home --home-dir /srv/yolvanex/sites/example.com "
      "--shell /usr/sbin/nologin overlay_probe_01");

  EXPECT_THAT(Shell("getent passwd overlay_probe_01"),
              HasSubstr(":/srv/yolvanex/sites/example.com:/usr/sbin/nologin\n"));
  EXPECT_THAT(Slurp("/etc/shadow"), HasSubstr("overlay_probe_01:"));
  for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow"}) {
    const std::string host = Slurp(HostPath(file));
    ASSERT_FALSE(host.empty()) << file;
    EXPECT_THAT(host, Not(HasSubstr("overlay_probe_01"))) << file;
  }
}

TEST_F(OverlayTest, AFileMountedBelowTheOverlayIsCopiedNotBoundBack) {
  // /var/log is this sandbox's own tree; to the nested sandbox below it is
  // the host, with a file bind-mounted into the directory it overlays.
  std::filesystem::create_directories("/var/log/overlaid");
  std::ofstream("/var/log/overlaid/hosts") << "placeholder\n";
  std::ofstream("/var/log/bound-hosts") << "127.0.0.1 bound\n";
  ASSERT_EQ(mount("/var/log/bound-hosts", "/var/log/overlaid/hosts", nullptr, MS_BIND, nullptr), 0);

  const std::string run = std::string(std::getenv("YOL_BINARY_DIR")) + "/yol_sandbox_run";
  const std::string seen =
      Shell(run +
            " --overlay /var/log/overlaid -- sh -c "
            "'cat /var/log/overlaid/hosts && echo changed >/var/log/overlaid/hosts && "
            "echo new >/var/log/overlaid/new'");

  EXPECT_EQ(seen, "127.0.0.1 bound\n");
  EXPECT_EQ(Slurp("/var/log/bound-hosts"), "127.0.0.1 bound\n");
  EXPECT_EQ(Slurp("/var/log/overlaid/hosts"), "127.0.0.1 bound\n");
  EXPECT_FALSE(std::filesystem::exists("/var/log/overlaid/new"));
}

}  // namespace
}  // namespace yolvanex::sandbox
