// The start-up steps that change the host, which run only when no other
// panel owns it: the sites root, the email-control worker, job recovery and
// the watchdog. Runs inside the host-path sandbox.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/daemon_harness.h"
#include "db/db.h"
#include "db/test_support.h"
#include "sandbox/sandbox.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

class NativeServeTest : public sandbox::SandboxTest {};

TEST_F(NativeServeTest, PreparesTheHostAndStopsInOrder) {
  // The service's own store directory, as an installed host has it.
  fs::create_directories("/var/lib/yolvanex/db");
  const int port = FreePort();
  DaemonProcess daemon({DaemonBinary(), "serve", "--port", std::to_string(port)},
                       {"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
  ASSERT_TRUE(daemon.WaitReady(port)) << daemon.Err();
  ASSERT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Err();

  struct stat st {};
  ASSERT_EQ(::stat("/srv/yolvanex/sites", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(fs::exists("/var/lib/yolvanex/db/system.db"));
  EXPECT_TRUE(fs::exists("/var/lib/yolvanex/admin_initial_creds"));

  auto started = daemon.Records("watchdog.started");
  ASSERT_EQ(started.size(), 2u) << daemon.Err();
  EXPECT_EQ(started[0]["level"], "INFO");
  EXPECT_EQ(started[0]["tick_interval"], "1m0s");
  EXPECT_EQ(started[0]["families"], 4);
  EXPECT_EQ(started[1]["level"], "OK");
  EXPECT_EQ(started[1]["tick_interval"], "60s");

  // The email-control worker ran its first cycle and was stopped before the
  // stores closed.
  auto mail = db::openSQLiteWAL("/var/lib/yolvanex/db/mail.db");
  ASSERT_TRUE(mail);
  EXPECT_EQ(db::testing::One(**mail, "SELECT count(*) FROM mail_control_health"), "1");
  for (const auto& call : sandbox::Calls("/usr/bin/systemctl")) {
    EXPECT_NE(call.Args().front(), "stop") << "no managed-mail marker";
  }
}

}  // namespace
}  // namespace yolvanex::cmd
