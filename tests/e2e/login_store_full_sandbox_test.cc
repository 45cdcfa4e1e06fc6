// The login protection on a store whose disk fills while the daemon runs:
// logins are refused as before, and the log says why, once. Runs inside the
// host-path sandbox, whose mount namespace takes the small file system.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "http/test_client.h"
#include "sandbox/sandbox.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

class StoreFullTest : public sandbox::SandboxTest {};

// Writes zeros to a new file under `dir` until the file system refuses more.
bool FillUp(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(64 * 1024, '\0');
  int err = 0;
  for (;;) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) {
      err = errno;
      break;
    }
  }
  // What a partial chunk could not take.
  while (::write(fd, chunk.data(), 1) == 1) {
  }
  ::close(fd);
  return err == ENOSPC;
}

TEST_F(StoreFullTest, LoginsAreRefusedAndTheStorageErrorIsLoggedOnce) {
  const std::string small = sandbox::StateDir() + "/small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << std::strerror(errno);
  }
  const int port = FreePort();
  DaemonProcess daemon(
      {DaemonBinary(), "serve", "--db-dir", small + "/db", "--port", std::to_string(port)},
      {"YOLVANEX_PANEL_NEIGHBOUR=PLESK"}, sandbox::StateDir());
  ASSERT_TRUE(daemon.WaitReady(port)) << daemon.Err();
  ASSERT_TRUE(FillUp(small));

  const std::string body = R"({"username":"nobody","password":"not this one"})";
  for (int i = 0; i < 3; ++i) {
    auto client = http::testing::Client::Dial(port, {.enabled = true});
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(
        (*client)->Send("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    auto answer = (*client)->ReadResponse();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "{\"success\":false,\"error\":\"login protection unavailable\"}\n");
  }

  const auto failures = daemon.Records("auth.login_protection_failed");
  ASSERT_EQ(failures.size(), 1u) << daemon.Err();
  EXPECT_EQ(failures[0]["level"], "ERROR");
  EXPECT_NE(failures[0].value("error", "").find("database or disk is full"), std::string::npos)
      << failures[0].dump();
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Err();
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace yolvanex::cmd
