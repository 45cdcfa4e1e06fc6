// The sandbox (yol_sandbox_run) with /tmp and /var/tmp as managed trees and a private
// network namespace: the fakes still find their state, and what is written or
// bound inside never reaches the host.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace yolvanex::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

using PrivateNetTest = SandboxTest;

TEST_F(PrivateNetTest, TemporaryTreesArePrivateAndTheFakesStillRecord) {
  EXPECT_THAT(StateDir(), Not(StartsWith("/tmp/")));
  EXPECT_THAT(StateDir(), Not(StartsWith("/var/tmp/")));
  // A fresh tree holds nothing but the way to a checkout kept beneath it.
  const char* source = std::getenv("YOL_SOURCE_DIR");
  const std::string kept = fs::weakly_canonical(source ? source : fs::current_path()).string();
  for (const std::string dir : {"/tmp", "/var/tmp"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_TRUE(kept.starts_with(entry.path().string() + "/") || kept == entry.path().string())
          << dir << " is not a fresh tree: " << entry.path();
    }
    const std::string probe = dir + "/yol-sandbox-private-probe";
    std::ofstream(probe) << "inside\n";
    ASSERT_TRUE(fs::exists(probe));
    EXPECT_FALSE(fs::exists(HostPath(probe))) << probe << " reached the host";
  }

  ASSERT_EQ(std::system("/usr/bin/systemctl restart lsws"), 0);
  auto calls = Calls("/usr/bin/systemctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].Args(), ElementsAre("restart", "lsws"));
}

int Listener(in_port_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Connects(in_port_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST_F(PrivateNetTest, OnlyLoopbackIsUpAndWhatIsBoundThereStaysInside) {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  ASSERT_NE(list, nullptr);
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
  if_freenameindex(list);
  EXPECT_THAT(names, ElementsAre("lo"));

  // Port 80 is free here whatever the host runs on it.
  int listener = Listener(80);
  ASSERT_GE(listener, 0) << "cannot bind 127.0.0.1:80 in the private namespace";
  EXPECT_TRUE(Connects(80)) << "loopback is not up";
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  close(accepted);

  // From the host's network namespace the listener cannot be reached: a
  // connection there, if any, goes to a server of the host's own.
  const std::string host_net =
      std::string("/proc/") + std::getenv("YOL_SANDBOX_HOST_PID") + "/ns/net";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int ns = open(host_net.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
    Connects(80);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not join the host's network";
  EXPECT_LT(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the host reached the sandbox";
  EXPECT_EQ(errno, EAGAIN);
  close(listener);
}

}  // namespace
}  // namespace yolvanex::sandbox
