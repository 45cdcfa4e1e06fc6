// The commands that change the host (adminpass, port), run as built inside
// the sandbox: the System store, the service's environment file and the
// firewall rules are at their real paths, the programs they call are fakes.

#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "auth/password.h"
#include "cmd/firewall.h"
#include "core/files.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_support.h"
#include "sandbox/sandbox.h"
#include "support/cli_test_support.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Yolvanex;

constexpr char kStoreDir[] = "/var/lib/yolvanex/db";
constexpr char kStorePath[] = "/var/lib/yolvanex/db/system.db";
constexpr char kEnvFile[] = "/etc/yolvanex/yolvanex.env";
// Seeded as the administrator's hash, so a plain comparison tells whether a command rewrote it.
constexpr char kOldHash[] = "$2a$10$old.hash.that.matches.nothing.at.all.000000000000000";

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
  // compares directly with a mode such as 0600.
  return st.st_mode & 07777;
}

// A migrated System store at the service's own path, holding the first
// administrator (id 1) and a hosting user (id 2), each signed in once.
class HostCommandsTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone. Without this check the
    // lines below would still create the store at its absolute path.
    if (IsSkipped()) return;
    ASSERT_TRUE(core::MkdirAll(kStoreDir, 0755));
    auto store = db::openDB(kStoreDir, "system");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    ASSERT_TRUE(db::migrate(*store_, db::systemStatements()));
    // The old, fixed updated_at lets a test see that a row was touched, and the second user shows
    // whether a change spills over to other accounts.
    auto admins = store_->Exec(
        "INSERT INTO users (id, username, password_hash, role, updated_at) VALUES "
        "(1, 'yol_spark', ?, 'admin', '2020-01-01 00:00:00'), "
        "(2, 'bob', 'x', 'user', '2020-01-01 00:00:00')",
        kOldHash);
    ASSERT_TRUE(admins) << admins.error().message();
    for (const char* sql : {
             "INSERT INTO browser_sessions VALUES ('h1', 1, 'https://panel', 9, 9, 9), "
             "('h2', 2, 'https://panel', 9, 9, 9)",
             "INSERT INTO sessions (user_id, token_hash, expires_at) VALUES (1, 't1', 'x'), "
             "(2, 't2', 'x')",
         }) {
      auto r = store_->Exec(sql);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no store to close.
    if (store_) (void)store_->Close();
  }

  std::string One(std::string_view sql) { return db::testing::One(*store_, sql); }
  std::string AdminHash() { return One("SELECT password_hash FROM users WHERE id = 1"); }

  std::unique_ptr<db::DB> store_;
};

TEST_F(HostCommandsTest, AdminpassResetsPasswordAndSessions) {
  // The restart is made to fail to show that the password change stands without it: the exit code
  // stays 0 and the failure is reported as a warning on stderr.
  sandbox::Answer("/usr/bin/systemctl",
                  {.args = {"restart"}, .err = "Job failed.\n", .exit_code = 1});
  // The blanks around the password are dropped before hashing: the stored hash matches "longpass1"
  // and not "  longpass1 ".
  auto r = Yolvanex({}, {"adminpass", "  longpass1 "});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "✅ Admin password updated (user=\"yol_spark\"). Restarting yolvanex.service …\n");
  EXPECT_EQ(r.stderr_text,
            "⚠️  Warning: systemctl restart yolvanex.service failed (exit status 1). Password "
            "updated in DB but restart manually with:\n    sudo systemctl restart "
            "yolvanex.service\n");

  // A bcrypt hash carries a random salt, so it cannot be compared with a fixed string and is
  // checked through CheckPassword.
  std::string hash = AdminHash();
  EXPECT_TRUE(auth::CheckPassword(hash, "longpass1")) << hash;
  EXPECT_FALSE(auth::CheckPassword(hash, "  longpass1 "));
  EXPECT_NE(One("SELECT updated_at FROM users WHERE id = 1"), "2020-01-01 00:00:00");
  // The reset evicts every session of the administrator, and nobody else's.
  EXPECT_EQ(One("SELECT group_concat(user_id) FROM browser_sessions"), "2");
  EXPECT_EQ(One("SELECT group_concat(user_id) FROM sessions"), "2");
  // The hosting user's password column keeps its seeded value, so the update was confined to the
  // administrator's row.
  EXPECT_EQ(One("SELECT password_hash FROM users WHERE id = 2"), "x");
  auto restarts = sandbox::Calls("/usr/bin/systemctl");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_THAT(restarts[0].Args(), ElementsAre("restart", "yolvanex.service"));
}

// A refused adminpass exits with 1, explains itself on stderr and prints nothing on stdout. The
// store and the service must be left as they were.
TEST_F(HostCommandsTest, AdminpassRefusals) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
  };
  // The lengths sit just outside the limits: "short77" has 7 characters against a minimum of 8,
  // and 73 bytes is one more than bcrypt takes. "passwd" without an argument shows the usage of
  // adminpass, and the last case points the command at a directory whose store has no
  // administrator.
  const Case cases[] = {
      {{},
       {"passwd"},
       "Usage: yolvanex adminpass <new_password>\n"
       "       adminPass <new_password>          (symlink alias)\n"},
      {{"YOLVANEX_ENVIRONMENT=production"},
       {"adminpass", "short77"},
       "Error: password must be at least 8 characters.\n"},
      {{},
       {"adminpass", std::string(73, 'p')},
       "Error: bcrypt hash: bcrypt: password length exceeds 72 bytes\n"},
      {{"YOLVANEX_DB_DIR=/var/lib/yolvanex/empty"},
       {"adminpass", "longpass1"},
       "Error: admin user \"admin\" not found in users table "
       "(/var/lib/yolvanex/empty/system.db). Run the daemon once first to bootstrap.\n"},
  };
  for (const auto& c : cases) {
    auto r = Yolvanex(c.env, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.stdout_text, "");
  }
  // Checked once after all the refusals and before the development run below, which does change
  // the hash.
  EXPECT_EQ(AdminHash(), kOldHash);
  EXPECT_EQ(One("SELECT count(*) FROM browser_sessions"), "2");
  EXPECT_THAT(sandbox::Calls("/usr/bin/systemctl"), IsEmpty());

  // Development accepts a short password, with a warning.
  auto dev = Yolvanex({"YOLVANEX_ENVIRONMENT=dev"}, {"adminpass", "short77"});
  EXPECT_EQ(dev.exit_code, 0);
  EXPECT_EQ(dev.stderr_text,
            "Warning (dev mode): password 7 chars < production minimum 8; accepted for local "
            "testing.\n");
  EXPECT_THAT(dev.stdout_text,
              ::testing::EndsWith("✅ yolvanex.service restarted. Login with the new password at "
                                  "the panel URL.\n"));
  EXPECT_TRUE(auth::CheckPassword(AdminHash(), "short77"));
}

TEST_F(HostCommandsTest, PortMovesTheDaemon) {
  // The address list mixes IPv4 and IPv6 and ends in a blank; the URL printed at the end uses its
  // first entry, 10.1.2.3.
  sandbox::Answer("/usr/bin/hostname", {.out = "10.1.2.3 fd00::5 \n"});
  ASSERT_TRUE(core::WriteFileAtomic(
      kEnvFile, "# managed\nYOLVANEX_PORT=8090\nYOLVANEX_TLS=true\n  YOLVANEX_PORT=1\n", 0600));

  // The argument is normalised before use: " +02053" loses its blank, sign and leading zero, and
  // 2053 is what reaches the settings, the environment file, the firewall and the messages.
  auto r = Yolvanex({"PATH=/usr/sbin:/usr/bin:/bin"}, {"port", " +02053"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.stdout_text,
            "✅ settings.panel_port → 2053 (stored in /var/lib/yolvanex/db/system.db)\n"
            "✅ /etc/yolvanex/yolvanex.env → YOLVANEX_PORT=2053\n"
            "🛡️   Reconfiguring firewall for port 2053/tcp …\n"
            "🔄 Restarting yolvanex.service …\n"
            "✅ Success. yolVanex now listens on port 2053.\n"
            "   → https://10.1.2.3:2053/\n"
            "     (self-signed cert by default → accept browser warning, or set "
            "YOLVANEX_TLS_CERT/KEY)\n");
  EXPECT_EQ(One("SELECT value FROM settings WHERE key = 'panel_port'"), "2053");
  // Both assignments of YOLVANEX_PORT are rewritten, the indented one included, so a later line
  // cannot override the new port. The comment and the TLS line keep their place.
  EXPECT_EQ(core::ReadFile(kEnvFile).value(),
            "# managed\nYOLVANEX_PORT=2053\nYOLVANEX_TLS=true\nYOLVANEX_PORT=2053\n");
  // An existing file keeps its mode, here 0600, whereas a file the command creates gets 0640, as
  // checked further down.
  EXPECT_EQ(ModeOf(kEnvFile), 0600u);
  auto ufw = sandbox::Calls("/usr/sbin/ufw");
  ASSERT_EQ(ufw.size(), 2u);
  // The rule is added before ufw is enabled, so the panel's port is already allowed when the
  // firewall comes up.
  EXPECT_THAT(ufw[0].Args(), ElementsAre("allow", "2053/tcp", "comment", "YolVanex Daemon"));
  EXPECT_THAT(ufw[1].Args(), ElementsAre("--force", "enable"));
  auto chown = sandbox::Calls("/usr/bin/chown");
  ASSERT_EQ(chown.size(), 1u);
  EXPECT_THAT(chown[0].Args(), ElementsAre("root:yolvanex", kEnvFile));
  auto systemctl = sandbox::Calls("/usr/bin/systemctl");
  ASSERT_EQ(systemctl.size(), 1u);
  EXPECT_THAT(systemctl[0].Args(), ElementsAre("restart", "yolvanex.service"));

  // Without a firewall tool in PATH or an environment file, over plain HTTP.
  ASSERT_TRUE(fs::remove(kEnvFile));
  // Clears the calls recorded by the first run; otherwise the final check for no ufw calls would
  // see its two.
  sandbox::Reset();
  sandbox::Answer("/usr/bin/hostname", {.out = "10.1.2.3\n"});
  // This PATH omits /usr/sbin, where the fake ufw lives. "False" is accepted as a false value,
  // which turns the printed URL to http, and set-port acts as another name for port.
  auto plain = Yolvanex({"PATH=/usr/bin:/bin", "YOLVANEX_TLS=False"}, {"set-port", "9000"});
  EXPECT_EQ(plain.exit_code, 0) << plain.stderr_text;
  EXPECT_THAT(plain.stdout_text,
              ::testing::EndsWith("now listens on port 9000.\n   → http://10.1.2.3:9000/\n"));
  // With no file to edit, the command creates one that holds just the port line.
  EXPECT_EQ(core::ReadFile(kEnvFile).value(), "YOLVANEX_PORT=9000\n");
  EXPECT_EQ(ModeOf(kEnvFile), 0640u);
  EXPECT_THAT(sandbox::Calls("/usr/sbin/ufw"), IsEmpty());
}

TEST_F(HostCommandsTest, PortRefusals) {
  const std::string invalid = "Error: invalid port. Must be an integer between 1 and 65535.\n";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
  };
  // 0 and 65536 are the nearest numbers outside the range, and "20 53" shows that a blank inside
  // the number is refused. "08090" is read as 8090 before it is compared with the reserved port,
  // so the leading zero does not get round the rule.
  const Case cases[] = {
      {{},
       {"port"},
       "Usage: yolvanex port <new_port_number_1-65535>\n"
       "       yolvanex-port <new_port_number_1-65535>     (symlink alias)\n"},
      {{}, {"port", "0"}, invalid},
      {{}, {"port", "65536"}, invalid},
      {{}, {"port", "abc"}, invalid},
      {{}, {"port", "20 53"}, invalid},
      {{"YOLVANEX_PANEL_NEIGHBOUR=cyberpanel"},
       {"port", "08090"},
       "CyberPanel reserves port 8090; choose 2053 or another free port.\n"},
  };
  for (const auto& c : cases) {
    auto r = Yolvanex(c.env, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.stdout_text, "");
  }
  // The fixture writes no settings, so 8090 is the value the schema statements put there, and a
  // refused command must leave it.
  EXPECT_EQ(One("SELECT value FROM settings WHERE key = 'panel_port'"), "8090");
  EXPECT_FALSE(fs::exists(kEnvFile));
  // Without a path, Calls covers all the fakes: a refusal runs no firewall tool, no chown and no
  // restart.
  EXPECT_THAT(sandbox::Calls(), IsEmpty());
}

// Calls applyFirewallPort inside the test process, so the tool search follows this process's own
// PATH. The directories are narrowed step by step until no tool is left.
TEST_F(HostCommandsTest, FirewallToolOrder) {
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  sandbox::Answer("/usr/local/sbin/iptables-save", {.out = "*filter\nCOMMIT\n"});

  // ufw wins wherever it is in PATH.
  ::setenv("PATH", "/usr/local/bin:/usr/local/sbin:/usr/sbin", 1);
  // The directory of ufw comes last in this PATH and that of firewall-cmd first, so the choice
  // follows the preference among tools and not the order of directories.
  applyFirewallPort("2053");
  EXPECT_EQ(sandbox::Calls("/usr/sbin/ufw").size(), 2u);
  EXPECT_THAT(sandbox::Calls("/usr/local/bin/firewall-cmd"), IsEmpty());
  sandbox::Reset();
  sandbox::Answer("/usr/local/sbin/iptables-save", {.out = "*filter\nCOMMIT\n"});

  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin", 1);
  // With ufw out of reach, firewall-cmd is chosen over iptables, although the directory of
  // iptables is listed first.
  applyFirewallPort("2053");
  auto firewalld = sandbox::Calls("/usr/local/bin/firewall-cmd");
  ASSERT_EQ(firewalld.size(), 2u);
  // A permanent firewalld rule changes the stored configuration alone; the reload that follows
  // brings it into the running firewall.
  EXPECT_THAT(firewalld[0].Args(), ElementsAre("--permanent", "--add-port=2053/tcp"));
  EXPECT_THAT(firewalld[1].Args(), ElementsAre("--reload"));
  EXPECT_THAT(sandbox::Calls("/usr/local/sbin/iptables"), IsEmpty());

  ::setenv("PATH", "/usr/local/sbin", 1);
  applyFirewallPort("2053");
  auto iptables = sandbox::Calls("/usr/local/sbin/iptables");
  ASSERT_EQ(iptables.size(), 1u);
  EXPECT_THAT(iptables[0].Args(),
              ElementsAre("-A", "INPUT", "-p", "tcp", "--dport", "2053", "-j", "ACCEPT", "-m",
                          "comment", "--comment", "YolVanex Daemon"));
  // A rule appended by iptables lives in the kernel and is lost at reboot, so the output of
  // iptables-save is written to the rules file as well.
  EXPECT_EQ(core::ReadFile("/etc/iptables/rules.v4").value(), "*filter\nCOMMIT\n");
  EXPECT_EQ(ModeOf("/etc/iptables/rules.v4"), 0644u);

  ::setenv("PATH", "/nonexistent", 1);
  // The calls of the iptables run are still recorded, so the check compares counts instead of
  // expecting none.
  size_t before = sandbox::Calls().size();
  applyFirewallPort("2053");
  EXPECT_EQ(sandbox::Calls().size(), before);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace yolvanex::cmd
