// The email-control endpoints through the running daemon over HTTPS, on a
// host of its own with the host's real Postfix and Dovecot and a real SMTP
// relay, and beside another panel: a template from its first save to a
// message at the relay, and what the route guards refuse first.

#include <gmock/gmock.h>
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "mailcontrol/outbox_fixture.h"
#include "support/mail_daemon_fixture.h"
#include "support/relay_fixture.h"

namespace yolvanex::cmd {
namespace {

using db::testing::One;
using nlohmann::json;
using ::testing::HasSubstr;

// In these raw strings \n stays a backslash and an n, which JSON then reads as a line break.
constexpr std::string_view kShipped =
    R"({"name":"Shipped","subject":"Order {{order}}","body":"Hello,\nyour order {{order}} shipped.\n",)"
    R"("rules":{"order":{"pattern":"[0-9]{1,8}","max_length":8}}})";
// Template 1 at revision 1 is the first one saved in the test, and "1234" fits the rule
// [0-9]{1,8}. The fixed idempotency key is what makes a second send a repeat.
constexpr std::string_view kSend =
    R"({"template_id":1,"revision":1,"recipient":"customer@example.net",)"
    R"("variables":{"order":"1234"},"idempotency_key":"order-1234-abcdefghi"})";
constexpr std::string_view kReadOnly =
    R"({"success":false,"error":"Read-only coexistence: the existing panel still owns host services. Native changes and component installation are blocked."})";

// Adds a relay host to the mail daemon fixture. Tests start the daemon themselves, since the panel
// it runs beside differs between them.
class MailControlDaemonTest : public testing::MailDaemonTest {
 protected:
  void SetUp() override {
    MailDaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the relay host would be named on a host that was never prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    relay_host_.NameRelayHost();
  }

  // Opens mailbox 1 in the reader for `b`; the cookie to send with it.
  std::string OpenMailbox(const testing::Browser& b) {
    // Needs bob's or another panel session in `b` as well as the mailbox's own password, which
    // must match the one the test created it with.
    auto login = Call("POST", "/api/mailbox/1/login", b,
                      R"({"email":"info@example.com","password":"correct horse battery"})");
    EXPECT_EQ(login.status, 200) << login.body;
    std::string token;
    // Captures name and value up to the first semicolon, ready to send back as a Cookie header. If
    // the header looks different, `token` stays empty.
    RE2::PartialMatch(login.Header("set-cookie"), "^(__Host-yolvanex_mailbox_1=[0-9a-f]{64});",
                      &token);
    return token;
  }
  // An object without `data` gives null.
  json Data(const http::testing::Response& answer) {
    return json::parse(answer.body, nullptr, false).value("data", json());
  }

  testing::TestRelay relay_host_;
};

// Follows one template through save, review, approval and sending. The ids in the paths and in
// kSend are fixed at 1, so the mailbox and the template must be the first of their kind.
TEST_F(MailControlDaemonTest, AReviewedTemplateSendsOneMessageThroughTheRelay) {
  // The relay runs before the daemon, which receives its settings through the environment from
  // DaemonEnv.
  auto relay = relay_host_.Start("submission");
  Start("NATIVE", testing::TestRelay::DaemonEnv());
  Expect(bob_, "POST", "/api/domains/1/mailboxes",
         R"({"local_part":"info","password":"correct horse battery","quota_mb":50,"active":true})",
         200);

  json saved = Expect(bob_, "POST", "/api/mail-control/1/templates", kShipped, 200)["data"];
  EXPECT_EQ(saved["id"], 1);
  EXPECT_EQ(saved["revision"], 1);
  EXPECT_EQ(saved["status"], "draft");
  EXPECT_EQ(saved["rules"], json::parse(R"({"order":{"pattern":"[0-9]{1,8}","max_length":8}})"));
  Expect(bob_, "POST", "/api/mail-control/1/templates/1/review",
         R"({"revision":1,"action":"pending"})", 200);
  // The owner may submit a template for review but not approve it. This path names the domain
  // where the others use its id; both forms are accepted.
  EXPECT_EQ(Expect(bob_, "POST", "/api/mail-control/example.com/templates/1/review",
                   R"({"revision":1,"action":"approved","note":"fine"})", 403)["error"],
            "administrator required");
  // The router's own guard answers for the administrators' routes.
  for (std::string_view path : {"/api/mail-control/1/settings", "/api/mail-control/1/jobs/1"}) {
    auto refused = Call("POST", path, bob_, R"({"enabled":true})");
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_THAT(refused.body, HasSubstr("admin required")) << path;
  }
  // Approval and the enabled setting both come before the mailbox's view is read, which expects to
  // find them.
  Expect(admin_, "POST", "/api/mail-control/1/templates/1/review",
         R"({"revision":1,"action":"approved","note":"fine"})", 200);
  Expect(admin_, "POST", "/api/mail-control/1/settings", R"({"enabled":true})", 200);

  const std::string cookie = OpenMailbox(bob_);
  auto listed = Call("GET", "/api/mailbox/info@example.com/templates", bob_, "", cookie);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json templates = Data(listed);
  EXPECT_EQ(templates["enabled"], true);
  EXPECT_EQ(templates["paused"], false);
  EXPECT_EQ(templates["relay_ready"], true);
  ASSERT_EQ(templates["templates"].size(), 1u) << listed.body;
  EXPECT_EQ(templates["templates"][0]["status"], "approved");
  // One returns text, so the numeric reviewer id is dumped to text for the comparison.
  EXPECT_EQ(templates["templates"][0]["reviewer"].dump(),
            One(System(), "SELECT id FROM users WHERE role = 'admin'"));

  auto sent = Call("POST", "/api/mailbox/1/send", bob_, kSend, cookie);
  ASSERT_EQ(sent.status, 200) << sent.body;
  json job = Data(sent);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["sender"], "info@example.com");
  EXPECT_EQ(job["requester"], 2);
  // Pins the number of fields in a job, so adding or removing one means changing this count.
  EXPECT_EQ(job.size(), 11u) << sent.body;
  // The same key returns the job already made instead of queueing another.
  auto again = Call("POST", "/api/mailbox/1/send", bob_, kSend, cookie);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Data(again)["id"], job["id"]);

  // The send is answered while the job is still queued, so delivery has to be waited for, here up
  // to 5 seconds.
  ASSERT_TRUE(mailcontrol::testing::WaitUntil([&] { return relay->Messages().size() == 1; },
                                              std::chrono::seconds(5)))
      << daemon_->Err();
  EXPECT_THAT(relay->Messages()[0], HasSubstr("Subject: Order 1234"));

  json dashboard;
  // The relay can have the message before the job is marked sent, so the state is polled. The last
  // answer stays in `dashboard` for the failure text and the checks below.
  ASSERT_TRUE(mailcontrol::testing::WaitUntil([&] {
    dashboard = Expect(admin_, "GET", "/api/mail-control/1", "", 200)["data"];
    return dashboard["jobs"].size() == 1 && dashboard["jobs"][0]["status"] == "sent" &&
           dashboard["watcher"]["healthy"] == true;
  })) << dashboard.dump();
  EXPECT_EQ(dashboard["counts"].dump(), R"({"sent":1})");
  EXPECT_EQ(dashboard["admin"], true);
  EXPECT_EQ(dashboard["enabled"], true);
  std::vector<std::string> actions;
  for (const json& e : dashboard["events"]) actions.push_back(e["action"]);
  // Events come newest first. Neither bob's refused approval nor the repeated send appears among
  // them.
  EXPECT_THAT(actions, ::testing::ElementsAre("send.sent", "send.dispatching", "send.queued",
                                              "settings.changed", "template.approved",
                                              "template.pending", "template.saved"));
  EXPECT_EQ(dashboard["mailboxes"][0]["email"], "info@example.com");
  // Counted again after the job is finished, to catch a second message from the repeated send.
  EXPECT_EQ(relay->Messages().size(), 1u);
}

TEST_F(MailControlDaemonTest, BesideAnotherPanelOnlyTheDashboardAnswers) {
  // The rows are written straight into the store before the start, because beside another panel
  // the daemon refuses to create mailboxes. User 2 is bob, who reads the dashboard below.
  ASSERT_TRUE(
      Mail().Exec("INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'example.com', 2)"));
  ASSERT_TRUE(
      Mail().Exec("INSERT INTO mailboxes (id, mail_domain_id, email, password_hash) VALUES (1, 1, "
                  "'info@example.com', 'x')"));
  Start("CyberPanel");
  auto dashboard = Call("GET", "/api/mail-control/example.com", bob_);
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  json data = Data(dashboard);
  // No watcher has reported here, so the dashboard shows an unhealthy one with heartbeat 0 and the
  // mailbox still waiting for it.
  EXPECT_EQ(data["watcher"].dump(), R"({"detail":"","healthy":false,"heartbeat":0})");
  EXPECT_EQ(data["mailboxes"][0]["detail"], "awaiting watcher");
  for (const char* list : {"templates", "jobs", "events"}) EXPECT_EQ(data[list], json::array());

  struct Refused {
    std::string_view method, path, body;
  } refused[] = {
      {"POST", "/api/mail-control/1/templates", kShipped},
      {"POST", "/api/mail-control/1/templates/1/review", R"({"revision":1,"action":"pending"})"},
      {"POST", "/api/mail-control/1/settings", R"({"enabled":true})"},
      {"POST", "/api/mail-control/1/jobs/1", R"({"action":"cancel"})"},
      {"GET", "/api/mailbox/1/templates", ""},
      {"POST", "/api/mailbox/1/send", kSend},
  };
  // Sent as the administrator, so the 409 cannot be a matter of role. Reading a mailbox's
  // templates is refused like the changes are.
  for (const Refused& r : refused) {
    auto answer = Call(r.method, r.path, admin_, r.body);
    EXPECT_EQ(answer.status, 409) << r.path;
    EXPECT_EQ(answer.body, kReadOnly) << r.path;
  }
  // The refused save left no row behind.
  EXPECT_EQ(One(Mail(), "SELECT COUNT(*) FROM mail_templates"), "0");
}

}  // namespace
}  // namespace yolvanex::cmd
