// The email-control endpoints in process, past the router's guards, on
// migrated stores and a pinned clock: bodies that are refused before
// anything is stored, which refusal each caller sees first, the dashboard
// of a domain whose worker never ran, and a change answered whole while the
// worker holds the service through a slow send.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "auth/identity.h"
#include "auth/session.h"
#include "core/clock.h"
#include "core/json.h"
#include "db/test_support.h"
#include "handlers/mail/handlers.h"
#include "http/in_process_server.h"
#include "http/recorder.h"
#include "http/test_client.h"
#include "mailcontrol/outbox_fixture.h"
#include "mailcontrol/service.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;
using db::testing::One;

// The pinned clock starts here and expected times are worked out from it: a saved template's event
// shows created_at 1800000000, and a heartbeat of kNow - 44 reads 1799999956.
constexpr int64_t kNow = 1'800'000'000;
// Adjacent raw literals join into one body, and in them \n stays a backslash and an n, which the
// JSON decoder turns into a line break. It carries no revision, so posting it makes a new template
// at revision 1.
constexpr std::string_view kShipped =
    R"({"name":"Shipped","subject":"Order {{order}}","body":"Hello,\nyour order {{order}} shipped.\n",)"
    R"("rules":{"order":{"pattern":"[0-9]{1,8}","max_length":8}}})";

struct MailCaller {
  int64_t id;
  std::string role;
};
// The ids must agree with the user_id values SetUp inserts. The administrator owns none of those
// rows, so what it can see comes from its role alone.
const MailCaller kMailAdmin{1, "admin"}, kMailBob{2, "user"}, kMailAlice{3, "user"};

struct ControlAnswer {
  int code = 0;
  std::string body;
  std::string cache_control;
  // Gives an empty string both for a body that does not parse and for one without an "error" key,
  // so a failed comparison should be read together with the body.
  std::string error() const {
    return core::ParseJSON(body).value_or(core::Json::object()).value("error", std::string());
  }
};

// Handlers are called directly on mail_, whose Control is service_. Both share the same stores and
// the same fake clock, so advancing clock_ moves time for the two of them at once.
class MailControlTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    MigratedStoresTest::SetUp();
    service_.Mail = &stores_->Mail();
    service_.Web = &stores_->Web();
    service_.clock = &clock_;
    mail_.MailDB = &stores_->Mail();
    mail_.WebDB = &stores_->Web();
    mail_.Control = &service_;
    mail_.clock = &clock_;
    // bob (2) owns example.com (1) and its mail; plain.example (2) has no
    // mail domain; other.example (3) is bob's website whose mail is alice's.
    ASSERT_TRUE(stores_->Web().Exec(
        "INSERT INTO domains (id, domain, document_root, user_id, status) VALUES "
        "(1, 'example.com', '/srv/yolvanex/sites/example.com/public_html', 2, 'active'), "
        "(2, 'plain.example', '/srv/yolvanex/sites/plain.example/public_html', 2, 'active'), "
        "(3, 'other.example', '/srv/yolvanex/sites/other.example/public_html', 2, 'active')"));
    // Website and mail domain numbers differ on purpose: other.example is website 3 but mail
    // domain 2, while website 2 has no mail domain. The two are matched by name, not by number.
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'example.com', 2), "
        "(2, 'other.example', 3)"));
    // The inactive sales@ mailbox has the lower id, yet the dashboard is expected to list it too,
    // and after info@.
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mailboxes (id, mail_domain_id, email, password_hash, active) VALUES "
        "(1, 1, 'sales@example.com', 'x', 0), (2, 1, 'info@example.com', 'x', 1)"));
  }

  using Route = void (MailHandler::*)(http::ResponseWriter&, http::Request&);
  // An empty body makes the request a GET, even for a handler routed as POST; that does not matter
  // here because the route is called through its member pointer.
  ControlAnswer Call(Route route, const MailCaller& who, std::string_view site,
                     std::string body = "", std::string_view tid = "") {
    http::ResponseRecorder w;
    auto r = http::NewRequest(body.empty() ? "GET" : "POST", "/api/mail-control/x", body);
    r.SetPathValue("id", std::string(site));
    if (!tid.empty()) {
      // Reviews take their number from {tid} and jobs from {jid}, so setting both lets one
      // argument serve either. An empty tid leaves both unset.
      r.SetPathValue("tid", std::string(tid));
      r.SetPathValue("jid", std::string(tid));
    }
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(who.id, "u", who.role, kNow * 2)});
    (mail_.*route)(w, r);
    return ControlAnswer{.code = w.code(),
                         .body = w.body(),
                         .cache_control = w.result_header().Get("Cache-Control")};
  }
  // Nothing the module writes exists.
  std::string Stored() {
    // Joins the row counts of templates, events and settings in that order, so "0 0 0" also proves
    // that no event was logged for a refused request.
    return One(stores_->Mail(),
               "SELECT (SELECT COUNT(*) FROM mail_templates) || ' ' || (SELECT COUNT(*) FROM "
               "mail_control_events) || ' ' || (SELECT COUNT(*) FROM mail_control)");
  }

  // Declared before the service and the handler that point to it: members are destroyed in reverse
  // order, so the clock outlives both.
  core::FakeClock clock_{core::Time{.unix_sec = kNow}};
  mailcontrol::Service service_;
  MailHandler mail_;
};

TEST_F(MailControlTest, BodiesThatAreNotOneObjectOfKnownKeysStoreNothing) {
  const std::string head = R"({"name":"n","subject":"s","body":")", tail = R"("})";
  // The filler brings head and tail to exactly 65537 bytes, one more than the 64 KiB (65536) a
  // body may have. The object is otherwise well formed, so only its size can refuse it.
  const std::string big = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
  // The two messages tell apart a first value that cannot be decoded and a good object followed by
  // more data. "{} {}" gets the second although its name is absent, so trailing data is noticed
  // before the fields are judged. A revision of "1" or 1.5 is refused, not converted.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"name":"n","subject":"s","body":"b","colour":"red"})",
       "invalid request or unsupported fields"},
      {R"({"name":"n","subject":"s","body":"b","rules":{"v":{"pattern":"x","max_length":1,)"
       R"("flags":"i"}}})",
       "invalid request or unsupported fields"},
      {R"({"revision":"1","name":"n","subject":"s","body":"b"})",
       "invalid request or unsupported fields"},
      {R"({"revision":1.5,"name":"n","subject":"s","body":"b"})",
       "invalid request or unsupported fields"},
      {R"({"name":"n","subject":"s","body":"b","rules":[]})",
       "invalid request or unsupported fields"},
      {big, "invalid request or unsupported fields"},
      {"", "invalid request or unsupported fields"},
      {R"({"name":"n",)", "invalid request or unsupported fields"},
      {"{} {}", "only one JSON object permitted"},
      {R"({"name":"n","subject":"s","body":"b"} x)", "only one JSON object permitted"},
  };
  for (const Case& c : cases) {
    // Bob owns website 1 and its mail domain, so the access checks pass and the 400 can only come
    // from the body.
    ControlAnswer a = Call(&MailHandler::EmailControlTemplate, kMailBob, "1", c.body);
    EXPECT_EQ(a.code, 400) << c.body.substr(0, 80);
    EXPECT_EQ(a.error(), c.error) << c.body.substr(0, 80);
  }
  // Nothing in the loop deletes rows, so one check after it catches a row left by any case.
  EXPECT_EQ(Stored(), "0 0 0");

  // White space after the object is fine; absent switches are off.
  ControlAnswer settings =
      Call(&MailHandler::EmailControlSettings, kMailAdmin, "example.com", "{}\n \t");
  EXPECT_EQ(settings.code, 200) << settings.body;
  // The answer ends in a real line break, written as an ordinary literal because a raw one would
  // keep the backslash.
  EXPECT_EQ(settings.body, R"({"success":true,"data":{"saved":true}})"
                           "\n");
  EXPECT_EQ(One(stores_->Mail(), "SELECT enabled || ' ' || paused FROM mail_control"), "0 0");
  EXPECT_EQ(One(stores_->Mail(), "SELECT detail FROM mail_control_events"),
            "enabled=false paused=false");
}

// Most rows are wrong in more than one way, and the error shows which check came first. Bob's
// settings request has the undecodable body "x" but must get 403, not 400; the administrator's job
// request with the same body passes the role and website checks and gets 400.
TEST_F(MailControlTest, EachCallerMeetsTheChecksInTheirOrder) {
  const std::string kSettings = R"({"enabled":true})";
  struct Case {
    const char* what;
    Route route;
    const MailCaller* who;
    std::string site, body, tid;
    int code;
    std::string error;
  } cases[] = {
      // Settings and job actions: administrator, website, then body.
      {"bob's settings", &MailHandler::EmailControlSettings, &kMailBob, "1", "x", "", 403,
       "administrator required"},
      {"bob's job action", &MailHandler::EmailControlJob, &kMailBob, "1", "x", "7", 403,
       "administrator required"},
      {"no mail domain", &MailHandler::EmailControlSettings, &kMailAdmin, "2", "x", "", 409,
       "create a website mailbox first; mail ownership must match the website"},
      {"dashboard without mail domain", &MailHandler::EmailControlDashboard, &kMailAdmin, "2", "",
       "", 409, "create a website mailbox first; mail ownership must match the website"},
      {"mail of another owner", &MailHandler::EmailControlDashboard, &kMailBob, "other.example", "",
       "", 409, "create a website mailbox first; mail ownership must match the website"},
      {"another user", &MailHandler::EmailControlDashboard, &kMailAlice, "1", "", "", 404,
       "website unavailable"},
      {"another user's template", &MailHandler::EmailControlTemplate, &kMailAlice, "1", "x", "",
       404, "website unavailable"},
      {"no such website", &MailHandler::EmailControlJob, &kMailAdmin, "9", "x", "7", 404,
       "website unavailable"},
      {"bad body after the website", &MailHandler::EmailControlJob, &kMailAdmin, "1", "x", "7", 400,
       "invalid request or unsupported fields"},
      // Reviews: website, body, then the administrator for decisions.
      {"bob's bad review body", &MailHandler::EmailControlReview, &kMailBob, "1", "x", "1", 400,
       "invalid request or unsupported fields"},
      {"bob approving", &MailHandler::EmailControlReview, &kMailBob, "1",
       R"({"revision":1,"action":"approved"})", "1", 403, "administrator required"},
      {"a template id that is no number", &MailHandler::EmailControlReview, &kMailBob, "1",
       R"({"revision":1,"action":"pending"})", "abc", 400, "sql: no rows in result set"},
      {"a job id that is no number", &MailHandler::EmailControlJob, &kMailAdmin, "1",
       R"({"action":"cancel"})", "abc", 400, "sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    ControlAnswer a = Call(c.route, *c.who, c.site, c.body, c.tid);
    EXPECT_EQ(a.code, c.code) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
    // Expected on refusals too, even the 403 for settings that is answered before the website is
    // looked up.
    EXPECT_EQ(a.cache_control, "no-store") << c.what;
  }
  EXPECT_EQ(Stored(), "0 0 0");

  // Without the service nothing else is looked at.
  mail_.Control = nullptr;
  // With a service present, this caller and this unknown website would give 404; the 503 shows
  // that the service is checked first.
  ControlAnswer a = Call(&MailHandler::EmailControlDashboard, kMailAlice, "9");
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.error(), "email control unavailable");
}

TEST_F(MailControlTest, TheDashboardOfADomainWhoseWorkerNeverRan) {
  ControlAnswer a = Call(&MailHandler::EmailControlDashboard, kMailBob, "example.com");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.cache_control, "no-store");
  // The whole text is compared, so key order counts, and empty lists must be [] and empty counts
  // {} rather than null. A mailbox without a snapshot shows zeros and "awaiting watcher"; a
  // missing health row gives heartbeat 0 and not healthy.
  EXPECT_EQ(
      a.body,
      R"({"success":true,"data":{"admin":false,"counts":{},"enabled":false,"events":[],"jobs":[],)"
      R"("mailboxes":[{"email":"info@example.com","messages":0,"unread":0,"used_bytes":0,)"
      R"("updated_at":0,"detail":"awaiting watcher"},{"email":"sales@example.com","messages":0,)"
      R"("unread":0,"used_bytes":0,"updated_at":0,"detail":"awaiting watcher"}],"paused":false,)"
      R"("relay_ready":false,"templates":[],"watcher":{"detail":"","healthy":false,)"
      R"("heartbeat":0}}})"
      "\n");

  // A template under review, jobs of two statuses and of an earlier owner,
  // a recorded mailbox and a heartbeat just fresh enough.
  ASSERT_EQ(Call(&MailHandler::EmailControlTemplate, kMailBob, "1", std::string(kShipped)).code,
            200);
  // These jobs get ids 1 to 3 and name template 1, which the call above has just created. The
  // third has owner 9, so it must be missing from both the counts and the job list below.
  ASSERT_TRUE(stores_->Mail().Exec(
      "INSERT INTO mail_outbox (domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
      "template_id, template_revision, requester, recipient, variables, content_hash, "
      "request_hash, idempotency_key, status, detail, created_at, updated_at) VALUES "
      "(1, 2, 2, 0, 'info@example.com', 1, 1, 2, 'a@example.net', 'null', '', 'r', 'k1', "
      "'sent', 'done', 5, 5), "
      "(1, 2, 2, 0, 'info@example.com', 1, 1, 2, 'b@example.net', 'null', '', 'r', 'k2', "
      "'queued', '', 6, 6), "
      "(1, 2, 9, 0, 'info@example.com', 1, 1, 9, 'c@example.net', 'null', '', 'r', 'k3', "
      "'failed', '', 7, 7)"));
  // The values go in by column position: mailbox 2, 3 messages, 1 unread, 4096 bytes, updated at
  // 99, no detail. A change to the table's column order would break this line.
  ASSERT_TRUE(
      stores_->Mail().Exec("INSERT INTO mail_control_snapshots VALUES (2, 3, 1, 4096, 99, '')"));
  ASSERT_TRUE(stores_->Mail().Exec("INSERT INTO mail_control_health VALUES (1, ?, '')", kNow - 44));
  a = Call(&MailHandler::EmailControlDashboard, kMailAdmin, "1");
  ASSERT_EQ(a.code, 200) << a.body;
  auto data = core::ParseJSON(a.body).value()["data"];
  EXPECT_EQ(data["admin"], true);
  EXPECT_EQ(data["counts"].dump(), R"({"queued":1,"sent":1})");
  // Job 2 comes before job 1, so the newest is listed first.
  EXPECT_EQ(data["jobs"].dump(),
            R"([{"id":2,"sender":"info@example.com","recipient":"b@example.net",)"
            R"("template_id":1,"status":"queued","detail":"","created_at":6},)"
            R"({"id":1,"sender":"info@example.com","recipient":"a@example.net",)"
            R"("template_id":1,"status":"sent","detail":"done","created_at":5}])");
  // Only the save made through the endpoint logs an event; the rows inserted directly leave none.
  EXPECT_EQ(data["events"].dump(), R"([{"id":1,"actor":2,"action":"template.saved","target":1,)"
                                   R"("detail":"new review required","created_at":1800000000}])");
  EXPECT_EQ(data["templates"][0]["status"], "draft");
  EXPECT_EQ(data["mailboxes"][0].dump(),
            R"({"email":"info@example.com","messages":3,"unread":1,"used_bytes":4096,)"
            R"("updated_at":99,"detail":""})");
  EXPECT_EQ(data["watcher"].dump(), R"({"detail":"","healthy":true,"heartbeat":1799999956})");

  // No row changes here, only the age of the heartbeat: 44 s was still healthy and 45 s no longer
  // is, which pins the limit from both sides.
  clock_.Advance(1s);  // 45 s old
  a = Call(&MailHandler::EmailControlDashboard, kMailAdmin, "1");
  EXPECT_EQ(core::ParseJSON(a.body).value()["data"]["watcher"]["healthy"], false);

  // A failing read answers with its own text.
  ASSERT_TRUE(stores_->Mail().Exec("DROP TABLE mail_control_health"));
  a = Call(&MailHandler::EmailControlDashboard, kMailAdmin, "1");
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.error(), "watcher status unavailable");
}

// The worker's send runs on one thread while a client posts a template to a real server on
// another. The handler's wait for the service outlasts the server's write limit, and the client
// must still receive the complete answer.
TEST_F(MailControlTest, AChangeMadeWhileASendHoldsTheServiceIsAnsweredWhole) {
  ASSERT_TRUE(stores_->Mail().Exec("INSERT INTO mail_control VALUES (1, 1, 0)"));
  // Owner 2 and revision 1 match the job inserted next, which also names mailbox 2, the active
  // one, so that the job can be sent.
  ASSERT_TRUE(stores_->Mail().Exec(
      "INSERT INTO mail_templates (id, domain_id, owner_id, revision, name, subject, body, rules, "
      "status, updated_at) VALUES (1, 1, 2, 1, 'n', 'Hi', 'Hello', 'null', 'approved', 1)"));
  ASSERT_TRUE(stores_->Mail().Exec(
      "INSERT INTO mail_outbox (domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
      "template_id, template_revision, requester, recipient, variables, content_hash, "
      "request_hash, idempotency_key, status, detail, created_at, updated_at) VALUES "
      "(1, 2, 2, 0, 'info@example.com', 1, 1, 2, 'a@example.net', 'null', '', 'r', 'k', "
      "'queued', '', 5, 5)"));
  // The send holds the service for 3 s, far beyond the write limit.
  std::promise<void> sending;
  auto transport = std::make_shared<mailcontrol::testing::ScriptedTransport>();
  // Signals before sleeping, so the test knows that the send is under way. A promise can be set
  // only once, so the outbox must hold a single job to send.
  transport->answer = [&sending](const core::Context&, const mailcontrol::Envelope&) {
    sending.set_value();
    std::this_thread::sleep_for(3s);
    return core::Ok();
  };
  // Set before the dispatch thread and the server start, so neither can see it change.
  service_.Transport = transport;
  auto entered = sending.get_future();

  // The limits of 1 s are a third of the send's 3 s, so the answer is written well after a
  // deadline counted from the request's arrival would have passed.
  auto server = http::testing::InProcessServer::Start(
      {.handler =
           [this](http::ResponseWriter& w, http::Request& r) {
             auth::SetRequestIdentity(
                 r, {.claims = auth::SessionClaims(2, "bob", "user", 4'000'000'000)});
             r.SetPathValue("id", "1");
             mail_.EmailControlTemplate(w, r);
           },
       .read_timeout = 1s,
       .write_timeout = 1s});
  ASSERT_TRUE(server) << server.error().message();
  // If an assertion below returns early, this future's destructor still waits for the worker, so
  // the promise the transport refers to outlives the send.
  auto dispatch = std::async(std::launch::async,
                             [this] { return service_.Dispatch(core::Context::Background()); });
  // Without this wait the post could reach the service before the send does and would never be
  // held up.
  ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);

  // The client's own limit of 120 s is far above the 3 s send, so it cannot be the one that gives
  // up.
  auto client = http::testing::Client::Dial((*server)->Port(), {}, 120s);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send(
      http::testing::JSONRequest("POST", "/api/mail-control/1/templates", std::string(kShipped))));
  auto answer = (*client)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(core::ParseJSON(answer->body).value()["data"]["revision"], 1) << answer->body;
  // Joins the worker before the outbox is read; until then the job's final status may not have
  // been written.
  EXPECT_TRUE(dispatch.get());
  EXPECT_EQ(One(stores_->Mail(), "SELECT status FROM mail_outbox"), "sent");
}

}  // namespace
}  // namespace yolvanex::handlers
