// Panel accounts and hosting owners through the running daemon over HTTPS,
// on a host of its own inside the host-path sandbox: the real id, useradd,
// userdel and usermod work on a private /etc, /home and /var/log.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "http/test_client.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using db::testing::One;
using nlohmann::json;
using testing::Browser;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

// Each test drives a daemon process through its HTTPS port, then checks the answer against the
// system and web stores, the Linux user database and /home. Start has to run before a test makes a
// call: it launches the daemon, opens system_ and web_ on the daemon's own store files and signs
// in admin_, which Admin and Create then use. Tests also write to those stores directly, planting
// rows or a trigger to bring about a state the API would not. TearDown stops the daemon and
// expects exit code 0, unless the test has already reset daemon_.
constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";

// Copies the entry out of the storage that getpwnam reuses. The copy is shallow: its string
// members still point into that storage, so after another lookup only plain values such as pw_uid
// may be relied on. A failed lookup gives nullopt just like an unknown name.
std::optional<passwd> User(const std::string& name) {
  passwd* p = ::getpwnam(name.c_str());
  if (p == nullptr) return std::nullopt;
  return *p;
}

class OwnersDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the
    // directory would be created although the test is skipped.
    if (IsSkipped()) return;
    fs::create_directories(kStoreDir);
  }
  void TearDown() override {
    // Null when the test was skipped before Start, or when the test stopped the daemon itself and
    // reset the pointer.
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  void Start() {
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--port", std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
    // The stores are opened only after this wait, because on a fresh directory it is the daemon
    // that creates them, along with the administrator that the sign-in below looks up.
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    for (auto [store, name] : {std::pair{&system_, "system"}, std::pair{&web_, "web"}}) {
      auto opened = db::openSQLiteWAL(std::string(kStoreDir) + "/" + name + ".db");
      ASSERT_TRUE(opened) << opened.error().message();
      *store = std::move(*opened);
    }
    admin_ = SignIn("(SELECT id FROM users WHERE role = 'admin')", 'a');
  }

  // user_sql is SQL text, not a bound value: a subquery in parentheses or a plain id such as "2".
  // If the subquery finds two administrators, as in the start-up test, SQLite takes its first row.
  // Two sign-ins within one test use different fill characters.
  Browser SignIn(const std::string& user_sql, char fill) {
    return testing::SignedInBrowser(*system_, port_, user_sql, fill);
  }

  http::testing::Response Call(std::string_view method, std::string_view path, const Browser& b,
                               std::string_view body = "") {
    return testing::BrowserCall(port_, method, path, b, body, {.user_agent = "owners-e2e"});
  }
  // The envelope of an administrator's call, which must answer `status`.
  json Admin(std::string_view method, std::string_view path, std::string_view body, int status) {
    auto answer = Call(method, path, admin_, body);
    EXPECT_EQ(answer.status, status) << method << " " << path << " " << body << ": " << answer.body;
    // A body that is not JSON becomes a discarded value instead of a parse exception; the status
    // check above has by then printed the raw body if the status was wrong too.
    return json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  }
  // Creates a panel account and returns its answer's data.
  json Create(std::string_view username) {
    // The name is pasted into the JSON unescaped, so it must not hold quotes or backslashes. An
    // answer without data gives null, which is why the first test checks is_object before reading
    // members.
    return Admin("POST", "/api/system/users",
                 R"({"username":")" + std::string(username) + R"(","password":"correct-horse-1"})",
                 200)["data"];
  }
  // The id in system_owners, which DELETE /api/owners/ takes. It is not the panel account's id
  // from users.
  std::string OwnerID(const std::string& owner) {
    return One(*web_, "SELECT id FROM system_owners WHERE username = ?", owner);
  }

  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  // The test's own connections to files the daemon has open as well; rows the daemon commits show
  // up in the next query.
  std::unique_ptr<db::DB> system_, web_;
  Browser admin_;
};

TEST_F(OwnersDaemonTest, CreatePanelAccountMakesTheWholeHostingAccount) {
  Start();
  // Counted after the sign-in and before the creation, so the comparison further down covers the
  // creation alone.
  const std::string audits = One(*system_, "SELECT COUNT(*) FROM audit_logs");
  json alice = Create("alice");
  ASSERT_TRUE(alice.is_object()) << alice;
  // The three are id, username and owner_username, all read below; an additional member would fail
  // here.
  EXPECT_EQ(alice.size(), 3u) << alice;
  EXPECT_EQ(alice["username"], "alice");
  const std::string owner = alice.value("owner_username", "");
  const std::string id = alice["id"].dump();
  // In SQLite NULL || text is NULL, so without coalesce a missing email would wipe out the role as
  // well.
  EXPECT_EQ(
      One(*system_, "SELECT role || ' ' || coalesce(email, 'NULL') FROM users WHERE id = ?", id),
      "user NULL");
  EXPECT_EQ(One(*web_,
                "SELECT owner_username || ' ' || next_site FROM hosting_accounts WHERE "
                "user_id = ?",
                id),
            owner + " 1");
  // This row ties the owner name to its first user; the deletion test expects it to outlive the
  // account.
  EXPECT_EQ(One(*web_, "SELECT original_user_id FROM hosting_owner_names WHERE owner_username = ?",
                owner),
            id);
  EXPECT_EQ(One(*web_, "SELECT home_dir FROM system_owners WHERE user_id = ?", id),
            "/home/" + owner);
  auto user = User(owner);
  ASSERT_TRUE(user) << owner;
  // Ids from 1000 up are ordinary users. The deletion test shows that the daemon refuses to remove
  // an owner whose id is 999.
  EXPECT_GE(user->pw_uid, 1000u);
  struct stat st;
  ASSERT_EQ(::stat(("/home/" + owner).c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so 0750 also says that none
  // of these is set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, user->pw_uid);
  EXPECT_EQ(One(*system_, "SELECT COUNT(*) FROM audit_logs"), audits);

  // The password differs from the first call, so the conflict rests on the username alone.
  EXPECT_EQ(Admin("POST", "/api/system/users",
                  R"({"username":"alice","password":"correct-horse-2"})", 409)["error"],
            "panel username or email already exists");
  // The role and first_name sent here are ignored: bob is stored as a plain user with a NULL first
  // name.
  json bob = Admin("POST", "/api/owners",
                   R"({"username":"bob","email":"bob@example.com","password":"correct-horse-1",)"
                   R"("role":"admin","first_name":"Bob"})",
                   200)["data"];
  EXPECT_EQ(bob.size(), 3u) << bob;
  EXPECT_EQ(One(*system_,
                "SELECT role || ' ' || email || ' ' || coalesce(first_name, 'NULL') "
                "FROM users WHERE username = 'bob'"),
            "user bob@example.com NULL");

  // Refusals write nothing.
  const std::string users = One(*system_, "SELECT COUNT(*) FROM users");
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string long_password(73, 'p');
  // The lengths sit just outside both limits: "short-pass1" has 11 characters where 12 are needed,
  // and long_password has 73 bytes where 72 are allowed. A username of the wrong type gets the
  // same error as a missing one.
  const Case cases[] = {
      {R"({"username":"carol","password":"short-pass1"})",
       "panel username and a password of at least 12 characters are required"},
      {R"({"password":"correct-horse-1"})",
       "panel username and a password of at least 12 characters are required"},
      {R"({"username":7,"password":"correct-horse-1"})",
       "panel username and a password of at least 12 characters are required"},
      {R"({"username":"1alice","password":"correct-horse-1"})", "invalid panel username"},
      {R"({"username":"carol","password":")" + long_password + R"("})",
       "password must be at most 72 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Admin("POST", "/api/system/users", c.body, 400)["error"], c.error) << c.body;
  }
  EXPECT_EQ(One(*system_, "SELECT COUNT(*) FROM users"), users);
  // A plain user is refused by the administrator check.
  Browser plain = SignIn(id, 'b');
  // An administrator's request of this form is accepted, so the 403 comes from the caller's role
  // and not from the body.
  EXPECT_EQ(
      Call("POST", "/api/owners", plain, R"({"username":"dave","password":"correct-horse-1"})")
          .status,
      403);

  // A plain user lists only their own owner, with the panel account's name.
  auto listed = Call("GET", "/api/owners", plain);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json mine = json::parse(listed.body)["data"];
  // Alice's, bob's and white_plum's owners exist by now, so a total of 1 shows the list is
  // filtered before it is counted.
  ASSERT_EQ(mine["total"], 1) << mine;
  EXPECT_EQ(mine["items"][0]["username"], owner);
  EXPECT_EQ(mine["items"][0]["panel_username"], "alice");
  EXPECT_EQ(Admin("GET", "/api/owners", "", 200)["data"]["total"], 3);  // white_plum too
}

TEST_F(OwnersDaemonTest, DeleteOwnerRemovesTheLinuxUserAndKeepsHomeAndName) {
  Start();
  const std::string alice = Create("alice").value("owner_username", "");
  const std::string alice_id = OwnerID(alice);
  struct Refusal {
    std::string id;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"x", 400, "invalid owner ID"},
      {"999", 404, "hosting account not found"},
      {OwnerID("white_plum"), 403, "default administrator is protected"},
  };
  for (const Refusal& c : refusals) {
    EXPECT_EQ(Admin("DELETE", "/api/owners/" + c.id, "", c.status)["error"], c.error) << c.id;
  }
  // The site takes its user_id from alice's hosting account, which makes it hers. The row is
  // removed again below so that the same deletion can then succeed.
  ASSERT_TRUE(web_->Exec(
      "INSERT INTO domains (id, domain, document_root, user_id) SELECT 40, 'example.com', "
      "'/srv/a', user_id FROM hosting_accounts WHERE owner_username = ?",
      alice));
  EXPECT_EQ(Admin("DELETE", "/api/owners/" + alice_id, "", 409)["error"],
            "remove this account's websites first");
  ASSERT_TRUE(web_->Exec("DELETE FROM domains WHERE id = 40"));

  // The comparison covers the whole object, so an extra member in the answer would fail too.
  const json deleted = {{"deleted", true}, {"owner_home_retained", true}};
  EXPECT_EQ(Admin("DELETE", "/api/owners/" + alice_id, "", 200)["data"], deleted);
  EXPECT_FALSE(User(alice));
  EXPECT_TRUE(fs::is_directory("/home/" + alice));
  EXPECT_EQ(One(*system_, "SELECT COUNT(*) FROM users WHERE username = 'alice'"), "0");
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM hosting_accounts WHERE owner_username = ?", alice),
            "0");
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM hosting_owner_names WHERE owner_username = ?", alice),
            "1");
  EXPECT_EQ(Admin("DELETE", "/api/owners/" + alice_id, "", 404)["error"],
            "hosting account not found");

  // A panel account already gone does not keep its owner.
  const std::string bob = Create("bob").value("owner_username", "");
  ASSERT_TRUE(system_->Exec("DELETE FROM users WHERE username = 'bob'"));
  EXPECT_EQ(Admin("DELETE", "/api/owners/" + OwnerID(bob), "", 200)["data"], deleted);
  EXPECT_FALSE(User(bob));

  // The owner rows cannot be deleted: the hosting account and the panel
  // account stay, so that a retry finds both.
  const std::string carol = Create("carol").value("owner_username", "");
  ASSERT_TRUE(
      web_->Exec("CREATE TRIGGER keep_owners BEFORE DELETE ON system_owners "
                 "BEGIN SELECT RAISE(ABORT, 'owner rows kept'); END"));
  // 1811 is SQLite's extended code for a constraint raised by a trigger: 19 + 7 * 256. The text
  // before it is the trigger's own message.
  EXPECT_EQ(Admin("DELETE", "/api/owners/" + OwnerID(carol), "", 500)["error"],
            "constraint failed: owner rows kept (1811)");
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM hosting_accounts WHERE owner_username = ?", carol),
            "1");
  EXPECT_EQ(One(*system_, "SELECT COUNT(*) FROM users WHERE username = 'carol'"), "1");
  ASSERT_TRUE(web_->Exec("DROP TRIGGER keep_owners"));
  EXPECT_EQ(Admin("DELETE", "/api/owners/" + OwnerID(carol), "", 200)["data"], deleted);
  EXPECT_EQ(One(*system_, "SELECT COUNT(*) FROM users WHERE username = 'carol'"), "0");

  // A Linux user that became a host account is left alone.
  const std::string dave = Create("dave").value("owner_username", "");
  // 999 is one below the range of ordinary users. The system call gives 0 only if usermod
  // succeeded, so the refusal below is known to meet the changed id.
  ASSERT_EQ(std::system(("usermod -u 999 " + dave + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(Admin("DELETE", "/api/owners/" + OwnerID(dave), "", 409)["error"],
            "unexpected Linux identity");
  EXPECT_TRUE(User(dave));
  EXPECT_EQ(One(*system_, "SELECT COUNT(*) FROM users WHERE username = 'dave'"), "1");
}

TEST_F(OwnersDaemonTest, StartUpRenamesTheOldDefaultAdministratorAndSeedsItsOwner) {
  {
    auto stores = db::NewManager(kStoreDir);
    ASSERT_TRUE(stores) << stores.error().message();
    ASSERT_TRUE(stores->MigrateAll());
    // On the empty table these rows get ids 1 and 2. Both are administrators, but only the one
    // named admin is to be renamed.
    ASSERT_TRUE(stores->System().Exec(
        "INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin'), "
        "('second', 'x', 'admin')"));
    ASSERT_TRUE(stores->Close());
  }
  Start();
  EXPECT_EQ(One(*system_,
                "SELECT group_concat(username, ' ') FROM (SELECT username FROM users "
                "ORDER BY id)"),
            "yol_spark second");
  // user_id 1 shows that the owner belongs to the renamed row, which kept its id.
  EXPECT_EQ(One(*web_, "SELECT username || ' ' || home_dir || ' ' || user_id FROM system_owners"),
            "white_plum /home/white_plum 1");
  auto user = User("white_plum");
  ASSERT_TRUE(user);
  EXPECT_GE(user->pw_uid, 1000u);
  EXPECT_TRUE(daemon_->Records("auth.seed_admin_owner_failed").empty()) << daemon_->Err();
  ASSERT_EQ(daemon_->Stop(SIGTERM), 0);
  EXPECT_NE(daemon_->Out().find("🔄 Renamed stale 'admin' account to 'yol_spark'\n"),
            std::string::npos)
      << daemon_->Out();
  // Already stopped above; without the reset TearDown would stop it a second time.
  daemon_.reset();
}

}  // namespace
}  // namespace yolvanex::cmd
