/*
 * Drives the mail outbox through a fixture that holds its stores, a scripted transport and a
 * settable clock, then checks the answers, the stored rows and the event log. A job enters through
 * Enqueue, Dispatch rechecks it and hands an envelope to the transport, and JobAction cancels it
 * or puts it back in the queue. The worker tests leave the dispatching to the service's own
 * background cycle between Start and Stop. Tests change the stores with plain SQL between these
 * steps to imitate edits made while a job waits. Table tests call Reset between cases, so that ids
 * start at 1 again and no key or event is left over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mailcontrol/outbox_fixture.h"

namespace yolvanex::mailcontrol::testing {
namespace {

using ::testing::ElementsAre;

// Turns a status into one comparable string, so a case table can hold either "ok" or the exact
// text of a refusal in the same column.
std::string Outcome(const core::Status& st) { return st ? "ok" : st.error().message(); }
// The same for a result that carries a value. The value is dropped, so tests that need the job
// itself keep the result instead.
template <typename T>
std::string Outcome(const core::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(RequestJSONTest, TheHashedBytesAreFixed) {
  // Stored request hashes are compared with new ones, so these bytes may
  // never change between releases.
  SendRequest request{.TemplateID = 5,
                      .Revision = 2,
                      .Recipient = "bob@example.net",
                      .Variables = Values{{"z", "<b>"}, {"a", "caf\xc3\xa9"}},
                      .Key = "key-0123456789abcdef"};
  EXPECT_EQ(RequestJSON(request).value_or("error"),
            "{\"template_id\":5,\"revision\":2,\"recipient\":\"bob@example.net\","
            "\"variables\":{\"a\":\"caf\xc3\xa9\",\"z\":\"\\u003cb\\u003e\"},"
            "\"idempotency_key\":\"key-0123456789abcdef\"}");
  // Absent variables are written as null rather than left out, which keeps such a request apart
  // from one with an empty set.
  request.Variables.reset();
  EXPECT_EQ(RequestJSON(request).value_or("error"),
            "{\"template_id\":5,\"revision\":2,\"recipient\":\"bob@example.net\","
            "\"variables\":null,\"idempotency_key\":\"key-0123456789abcdef\"}");
  // The zero byte marks where the subject ends. Without it, "a" with "b" and "ab" with an empty
  // body would give the same bytes and so the same hash. The length 3 is needed because the
  // literal would otherwise end at that zero.
  EXPECT_EQ(ContentBytes("a", "b"), std::string("a\0b", 3));
}

TEST_F(OutboxTest, EnqueueStoresTheJobAndItsEvent) {
  auto job = service_.Enqueue(ctx_, kMailbox, kRequester, Request());
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(core::EncodeJSON(JobJSON(*job)).value_or(""),
            "{\"id\":1,\"mailbox_id\":3,\"sender\":\"info@example.com\",\"template_id\":5,"
            "\"template_revision\":2,\"requester\":21,\"recipient\":\"bob@example.net\","
            "\"status\":\"queued\",\"detail\":\"\",\"created_at\":1700000000,"
            "\"updated_at\":1700000000}");
  // These columns are not part of the job's JSON. The hash covers the rendered text, with 17
  // already in place, so dispatch can render the template again and tell whether the result is
  // still what was queued.
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT domain_id || '|' || owner_id || '|' || mailbox_revision || '|' || "
                "variables || '|' || content_hash FROM mail_outbox"),
            "7|9|1|{\"order\":\"17\"}|" +
                digest(ContentBytes("Order 17 shipped", "Your order 17 is on its way.\n")));
  // An event reads actor, action, target, detail: here requester 21 queued job 1.
  EXPECT_EQ(Events(), "21,send.queued,1,approved template");
  // The event is filed under the domain's owner, 9, and not under the requester who acted.
  EXPECT_EQ(One(stores_->Mail(), "SELECT owner_id FROM mail_control_events"), "9");
}

TEST_F(OutboxTest, ARepeatedRequestGetsTheSameJobWhateverHappenedSince) {
  const int64_t id = Queue(Request());
  auto repeat = [&] { return service_.Enqueue(ctx_, kMailbox, kRequester, Request()); };
  // Sends the job first, so that the repeat has to return a finished job instead of queueing a
  // second one.
  ASSERT_TRUE(service_.Dispatch(ctx_));
  // Neither the transport nor the limits are consulted for a repeat.
  transport_->ready = false;
  // A hundred queued rows bring the domain to its pending limit, so a request with a new key would
  // be refused now. The repeat gets through because its key is looked up before the limits are
  // counted.
  for (int i = 0; i < 100; ++i) {
    Exec(stores_->Mail(),
         "INSERT INTO mail_outbox(domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
         "template_id, template_revision, requester, recipient, variables, content_hash, "
         "request_hash, idempotency_key, status, created_at, updated_at) VALUES (7, 3, 9, 1, "
         "'info@example.com', 5, 2, 21, 'bob@example.net', 'null', '', '', 'filler-key-" +
             std::to_string(i) + "', 'queued', 1700000000, 1700000000)");
  }
  auto again = repeat();
  ASSERT_TRUE(again) << again.error().message();
  // The repeat returns the stored row as it stands now, with the first id and the status and
  // detail that dispatch wrote.
  EXPECT_EQ(again->ID, id);
  EXPECT_EQ(again->Status, "sent");
  EXPECT_EQ(again->Detail, "accepted by SMTP relay; final delivery unconfirmed");
  // The repeat adds no event of its own; the one counted here comes from the first request.
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT count(*) FROM mail_control_events WHERE action = "
                "'send.queued'"),
            "1");
}

TEST_F(OutboxTest, AKeyReusedForAnotherRequestIsRefused) {
  Queue(Request());
  // Each case alters one part of the request and keeps the key. The requester is a field of its
  // own because it is passed beside the SendRequest, yet it counts in the comparison too.
  struct Case {
    std::string name;
    std::function<void(SendRequest&)> change;
    int64_t requester = kRequester;
  };
  const Case cases[] = {
      {"another recipient", [](SendRequest& r) { r.Recipient = "eve@example.net"; }},
      {"other variables",
       [](SendRequest& r) {
         r.Variables = Values{{"order", "18"}};
       }},
      {"another revision", [](SendRequest& r) { r.Revision = 3; }},
      {"another requester", [](SendRequest&) {}, kRequester + 1},
  };
  for (const auto& c : cases) {
    SendRequest request = Request();
    c.change(request);
    // Revision 3 is not the approved one, but the answer is still about the key: a known key is
    // compared before the template is looked at.
    EXPECT_EQ(Outcome(service_.Enqueue(ctx_, kMailbox, c.requester, request)),
              "idempotency key already used for a different request")
        << c.name;
  }
  // The key belongs to its mailbox.
  EXPECT_NE(Queue(Request(), kOtherMailbox), 0);

  // Absent variables and an empty set are two requests.
  SendRequest absent = Request("key-absent-variables");
  absent.Variables.reset();
  SendRequest empty = absent;
  empty.Variables = Values{};
  // The template has a rule for order, so absent variables do not fit it. This refusal stores no
  // row, which leaves the key free for the next attempt.
  EXPECT_EQ(Outcome(service_.Enqueue(ctx_, kMailbox, kRequester, absent)),
            "variables must match the approved template");
  // With no rules and no placeholders left, the template accepts a request without variables.
  ASSERT_TRUE(stores_->Mail().Exec(
      "UPDATE mail_templates SET rules = 'null', subject = 'Hello', body = 'Hi.\n'"));
  ASSERT_NE(Queue(absent), 0);
  // This request differs from the stored one just in having an empty set where the other has null,
  // and that is enough to change the request hash.
  EXPECT_EQ(Outcome(service_.Enqueue(ctx_, kMailbox, kRequester, empty)),
            "idempotency key already used for a different request");

  // Three jobs exist at the end: mailbox 3, mailbox 4 with the same key, and mailbox 3 again with
  // the key for absent variables. The refused requests left no rows.
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT group_concat(mailbox_id) FROM (SELECT * FROM mail_outbox ORDER BY id)"),
            "3,4,3");
}

TEST_F(OutboxTest, KeyAndRecipientAreCheckedFirst) {
  // A key of 16 to 100 characters is accepted, so 15 and 101 are the nearest lengths refused.
  // Control characters such as tab and DEL are refused at a valid length, and the recipient must
  // be a bare address without a display name. The two accepted keys use different letters, so
  // neither counts as a reuse of the other.
  struct Case {
    std::string key;
    std::string recipient;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(15, 'k'), "bob@example.net", false},
      {std::string(16, 'k'), "bob@example.net", true},
      {std::string(100, 'm'), "bob@example.net", true},
      {std::string(101, 'n'), "bob@example.net", false},
      {"key-with-a-tab\t-inside", "bob@example.net", false},
      {"key-with-a-del\x7f-inside", "bob@example.net", false},
      {"key-0123456789abcdef-x", "Bob <bob@example.net>", false},
  };
  for (const auto& c : cases) {
    SendRequest request = Request(c.key);
    request.Recipient = c.recipient;
    // One text covers both faults, so the answer does not tell whether the key or the recipient
    // was wrong.
    EXPECT_EQ(Outcome(service_.Enqueue(ctx_, kMailbox, kRequester, request)),
              c.accepted ? "ok" : "valid recipient and idempotency key required")
        << c.key.size() << " " << c.key;
  }
}

TEST_F(OutboxTest, RefusalsWriteNothing) {
  // The defaults do nothing, so a case names just the condition it breaks and the refusal it
  // expects.
  struct Case {
    std::string name;
    std::function<void()> arrange = [] {};
    std::function<void(SendRequest&)> change = [](SendRequest&) {};
    int64_t mailbox = kMailbox;
    std::string error;
  };
  // The arranging lambdas reach stores_, service_ and transport_ through the fixture when they are
  // called, so they act on what the latest Reset has set up.
  const Case cases[] = {
      {.name = "no ready relay",
       .arrange = [&] { transport_->ready = false; },
       .error = "verified SMTP relay is not configured"},
      {.name = "no relay at all",
       .arrange = [&] { service_.Transport.reset(); },
       .error = "verified SMTP relay is not configured"},
      {.name = "sending not enabled",
       .arrange = [&] { Exec(stores_->Mail(), "UPDATE mail_control SET enabled = 0"); },
       .error = "sending disabled or sender changed"},
      {.name = "template no longer approved",
       .arrange = [&] { Exec(stores_->Mail(), "UPDATE mail_templates SET status = 'revoked'"); },
       .error = "template is not an approved current revision"},
      {.name = "a value its rule refuses",
       .change =
           [](SendRequest& r) {
             r.Variables = Values{{"order", "x1"}};
           },
       .error = "invalid value for order"},
      {.name = "an unknown mailbox", .mailbox = 99, .error = "sql: no rows in result set"},
      {.name = "the domain's limit",
       .arrange =
           [&] {
             // The recursive query counts from 1 to 100 and queues one row per number. The rows
             // belong to mailbox 4 while the request comes from mailbox 3, which shows that the
             // limit is the domain's. Created at second 1, they lie far outside the last hour, so
             // the pending count alone causes the refusal.
             Exec(stores_->Mail(),
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                  "INSERT INTO mail_outbox(domain_id, mailbox_id, owner_id, mailbox_revision, "
                  "sender, template_id, template_revision, requester, recipient, variables, "
                  "content_hash, request_hash, idempotency_key, status, created_at, updated_at) "
                  "SELECT 7, 4, 9, 1, 'sales@example.com', 5, 2, 21, 'bob@example.net', 'null', "
                  "'', '', 'filler-' || i, 'queued', 1, 1 FROM n");
           },
       .error = "site send limit reached (100 queued, 60 requests per hour)"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Taken after the arrangement, so that the changes made by the case itself are not mistaken
    // for writes by Enqueue.
    const std::string before = db::testing::Snapshot(stores_->Mail());
    SendRequest request = Request();
    c.change(request);
    EXPECT_EQ(Outcome(service_.Enqueue(ctx_, c.mailbox, kRequester, request)), c.error) << c.name;
    EXPECT_EQ(db::testing::Snapshot(stores_->Mail()), before) << c.name;
    // Undoes the arrangement before the next case; a transport that was switched off or a full
    // queue would otherwise decide that case too.
    Reset();
  }
}

// Inserts `count` jobs of the domain created at `at` with `status`.
void AddJobs(db::DB& mail, int count, std::string_view status, int64_t at) {
  // The count must be at least 1, since the first row of the recursion is inserted whatever the
  // bound. Random keys of 24 hex digits let a test call this several times without one batch
  // repeating the keys of another.
  auto r = mail.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO mail_outbox(domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
      "template_id, template_revision, requester, recipient, variables, content_hash, "
      "request_hash, idempotency_key, status, created_at, updated_at) "
      "SELECT 7, 4, 9, 1, 'sales@example.com', 5, 2, 21, 'bob@example.net', 'null', '', '', "
      "hex(randomblob(12)), ?, ?, ? FROM n",
      count, status, at, at);
  // A failed ASSERT returns from this helper but does not end the test that called it.
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(OutboxTest, LimitsCountTheDomainsPendingJobsAndTheLastHoursRequests) {
  constexpr std::string_view kLimit = "site send limit reached (100 queued, 60 requests per hour)";
  const int64_t now = clock_.Now().unix_sec;
  // 99 pending, made long ago: one more fits, the hundredth.
  AddJobs(stores_->Mail(), 98, "queued", now - 86400);
  // A job being dispatched still counts as pending: 98 queued and 1 dispatching make 99.
  AddJobs(stores_->Mail(), 1, "dispatching", now - 86400);
  // Jobs sent a day ago count towards neither limit, however many there are.
  AddJobs(stores_->Mail(), 500, "sent", now - 86400);
  ASSERT_NE(Queue(Request("key-the-hundredth-0")), 0);
  // The job just accepted made it 100 pending, so this one is refused although hardly any requests
  // fall in the last hour.
  EXPECT_EQ(Outcome(service_.Enqueue(ctx_, kMailbox, kRequester, Request("key-one-too-many-0"))),
            kLimit);
  // Another domain's jobs do not count.
  Exec(stores_->Mail(), "UPDATE mail_outbox SET domain_id = 8 WHERE status <> 'queued'");
  Exec(stores_->Mail(), "UPDATE mail_outbox SET status = 'sent'");

  // 60 created within the hour, whatever became of them.
  Exec(stores_->Mail(), "DELETE FROM mail_outbox");
  // Requests are counted by their creation time, so cancelled, blocked and sent jobs weigh the
  // same: 20 + 20 + 19 = 59, which leaves room for one.
  AddJobs(stores_->Mail(), 20, "cancelled", now - 3599);
  AddJobs(stores_->Mail(), 20, "blocked", now - 10);
  AddJobs(stores_->Mail(), 19, "sent", now);
  AddJobs(stores_->Mail(), 100, "failed", now - 3600);  // exactly an hour ago: outside
  ASSERT_NE(Queue(Request("key-the-sixtieth-00")), 0);
  EXPECT_EQ(Outcome(service_.Enqueue(ctx_, kMailbox, kRequester, Request("key-sixty-first-00"))),
            kLimit);
  // The newest of the counted jobs are now exactly 3600 seconds old and drop out. The key refused
  // a moment ago is accepted, since a refusal does not use it up.
  clock_.Advance(std::chrono::seconds(3600));
  EXPECT_EQ(Outcome(service_.Enqueue(ctx_, kMailbox, kRequester, Request("key-sixty-first-00"))),
            "ok");
}

class DispatchTest : public OutboxTest {
 protected:
  // Queues the fixture's request and runs one dispatch.
  std::string QueueAndDispatch(const std::function<void()>& between = [] {}) {
    const int64_t id = Queue(Request());
    // Runs once the job is stored and before it is picked up, which is the gap where a policy
    // change or a relay failure has to take effect.
    between();
    auto st = service_.Dispatch(ctx_);
    // Blocking a job or having it refused by the relay is a normal end of a dispatch, so the
    // status is a success in those cases as well; the outcome is read from the row.
    EXPECT_TRUE(st) << st.error().message();
    return Status(id);
  }
};

TEST_F(DispatchTest, ThePolicyBlocksWhatChangedSinceQueueing) {
  // The flag web sends the statement to the website store instead of the mail store, and detail is
  // the reason expected both on the job and in its event.
  struct Case {
    std::string name;
    std::string sql;
    bool web = false;
    std::string detail;
  };
  // The checks look at the current rows, not at what held when the job was queued. The last two
  // cases reach the same refusal from both sides: either the stored hash was altered, or the
  // template's text was altered while its revision stayed at 2. A comparison of revisions would
  // miss the second, so the text is rendered again and its hash compared.
  const Case cases[] = {
      {"template edited", "UPDATE mail_templates SET revision = 3, status = 'approved'", false,
       "template is not an approved current revision"},
      {"template revoked", "UPDATE mail_templates SET status = 'revoked'", false,
       "template is not an approved current revision"},
      {"template of another owner now", "UPDATE mail_templates SET owner_id = 10", false,
       "template is not an approved current revision"},
      {"mailbox address changed", "UPDATE mailboxes SET email = 'news@example.com' WHERE id = 3",
       false, "sending disabled or sender changed"},
      {"mailbox deactivated", "UPDATE mailboxes SET active = 0 WHERE id = 3", false,
       "sending disabled or sender changed"},
      {"mailbox edited", "UPDATE mailboxes SET revision = 2 WHERE id = 3", false,
       "sending disabled or sender changed"},
      {"domain paused", "UPDATE mail_control SET paused = 1", false,
       "sending disabled or sender changed"},
      {"domain disabled", "UPDATE mail_control SET enabled = 0", false,
       "sending disabled or sender changed"},
      {"domain's settings gone", "DELETE FROM mail_control", false,
       "sending disabled or sender changed"},
      {"domain given to another owner", "UPDATE mail_domains SET user_id = 10", false,
       "sending disabled or sender changed"},
      {"mailbox deleted", "DELETE FROM mailboxes WHERE id = 3", false, "sender unavailable"},
      {"website suspended", "UPDATE domains SET status = 'suspended'", true,
       "website inactive or ownership changed"},
      {"website of another owner", "UPDATE domains SET user_id = 10", true,
       "website inactive or ownership changed"},
      {"website gone", "DELETE FROM domains", true, "website inactive or ownership changed"},
      {"stored recipient invalid", "UPDATE mail_outbox SET recipient = 'bob@@example.net'", false,
       "invalid email address"},
      {"stored variables changed", "UPDATE mail_outbox SET variables = '{\"order\":\"x\"}'", false,
       "invalid value for order"},
      {"content hash tampered", "UPDATE mail_outbox SET content_hash = 'ab'", false,
       "message differs from approved template"},
      {"template text changed under the same revision",
       "UPDATE mail_templates SET body = 'Your order {{order}} is late.\n'", false,
       "message differs from approved template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    EXPECT_EQ(QueueAndDispatch([&] { Exec(c.web ? stores_->Web() : stores_->Mail(), c.sql); }),
              "blocked|" + c.detail);
    // The change to dispatching is recorded before the policy is checked, so a blocked job leaves
    // three events. Actor 0 stands for the service itself, while 21 is the requester.
    EXPECT_EQ(Events(),
              "21,send.queued,1,approved template;0,send.dispatching,1,policy "
              "revalidation;0,send.blocked,1," +
                  c.detail);
    EXPECT_TRUE(transport_->Sent().empty());
  }
}

TEST_F(DispatchTest, TheTransportsAnswerDecidesTheOutcome) {
  struct Case {
    std::string name;
    bool ready = true;
    // Left empty where the transport is not to be reached; the loop then keeps the answer the
    // fixture came with.
    std::function<core::Status(const core::Context&, const Envelope&)> answer;
    std::string outcome;
    bool sent = true;
  };
  const Case cases[] = {
      {.name = "accepted",
       .answer = [](const core::Context&, const Envelope&) { return core::Ok(); },
       .outcome = "sent|accepted by SMTP relay; final delivery unconfirmed"},
      {.name = "refused before the data",
       .answer =
           [](const core::Context&, const Envelope&) {
             // The relay's own words must not reach the job or the event. Both comparisons below
             // expect the fixed text alone, so a leak of this message would fail them.
             return core::Fail(core::Error("smtp relay: rcpt to: 550 secret relay text"));
           },
       .outcome = "failed|relay rejected message before acceptance"},
      {.name = "uncertain",
       .answer =
           [](const core::Context&, const Envelope&) {
             // This error type means that the relay may have taken the message, and it leads to a
             // status of its own instead of failed.
             return core::Fail(UncertainError(core::Error("end of data: connection reset")));
           },
       .outcome = "uncertain|relay acceptance unknown; inspect relay logs before sending again"},
      {.name = "uncertain, wrapped",
       .answer =
           [](const core::Context&, const Envelope&) {
             // The uncertain error is now the cause of another one, so dispatch has to search the
             // chain of causes. Looking at the outer error alone would record the job as failed,
             // and a failed job can be retried and sent twice.
             return core::Fail(
                 core::Error("relay").Wrapping(UncertainError(core::Error("timeout"))));
           },
       .outcome = "uncertain|relay acceptance unknown; inspect relay logs before sending again"},
      {.name = "not ready", .ready = false, .outcome = "failed|relay unavailable", .sent = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (c.answer) transport_->answer = c.answer;
    // Readiness is switched after queueing because Enqueue refuses as well when the transport is
    // not ready, and then there would be no job to dispatch.
    EXPECT_EQ(QueueAndDispatch([&] { transport_->ready = c.ready; }), c.outcome);
    // Splits at the bar: "failed|relay unavailable" gives the status failed, which becomes the
    // action send.failed, and the detail relay unavailable.
    const std::string detail = c.outcome.substr(c.outcome.find('|') + 1);
    const std::string status = c.outcome.substr(0, c.outcome.find('|'));
    EXPECT_EQ(Events(),
              "21,send.queued,1,approved template;0,send.dispatching,1,policy "
              "revalidation;0,send." +
                  status + ",1," + detail);
    auto sent = transport_->Sent();
    // An ASSERT, because the checks below read the first envelope and must not run on an empty
    // list.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(sent[0].ID, 1);
    EXPECT_EQ(sent[0].From, "info@example.com");
    EXPECT_EQ(sent[0].To, "bob@example.net");
    // The envelope carries the rendered text, with the order number filled in, and not the
    // template.
    EXPECT_EQ(sent[0].Subject, "Order 17 shipped");
    EXPECT_EQ(sent[0].Body, "Your order 17 is on its way.\n");
  }
}

TEST_F(DispatchTest, JobsOfAllDomainsGoOutOneAtATimeInIdOrder) {
  // Gives domain 8 everything the policy check asks for: an owner, a mailbox, enabled sending, an
  // approved template and a website. If one were lacking, its job would be blocked and the order
  // of sending would not show.
  Exec(stores_->Mail(), "INSERT INTO mail_domains(id, domain, user_id) VALUES (8, 'b.test', 9)");
  Exec(stores_->Mail(),
       "INSERT INTO mailboxes(id, mail_domain_id, email, password_hash, revision) "
       "VALUES (6, 8, 'me@b.test', 'x', 1)");
  Exec(stores_->Mail(), "INSERT INTO mail_control(domain_id, enabled) VALUES (8, 1)");
  // Copies template 5 under id 6, since a template belongs to one domain and the job of domain 8
  // needs its own.
  Exec(stores_->Mail(),
       "INSERT INTO mail_templates(id, domain_id, owner_id, revision, name, subject, body, rules, "
       "status, updated_at) SELECT 6, 8, owner_id, revision, name, subject, body, rules, status, "
       "updated_at FROM mail_templates WHERE id = 5");
  Exec(stores_->Web(),
       "INSERT INTO domains(domain, document_root, user_id) VALUES ('b.test', '/x', 9)");
  SendRequest b = Request("key-of-domain-b-00");
  b.TemplateID = 6;
  // The jobs of the two domains are interleaved as a, b, a. Emptying one domain before the next
  // would give first, third, second and fail the comparison below.
  const int64_t first = Queue(Request("key-of-domain-a-01"));
  const int64_t second = Queue(b, 6);
  const int64_t third = Queue(Request("key-of-domain-a-02"));
  std::vector<int64_t> order;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(service_.Dispatch(ctx_));
    // The count grows by exactly one per call, so a dispatch handles a single job even when more
    // are waiting.
    ASSERT_EQ(transport_->Sent().size(), static_cast<size_t>(i + 1));
    order.push_back(transport_->Sent().back().ID);
  }
  EXPECT_THAT(order, ElementsAre(first, second, third));
  EXPECT_EQ(transport_->Sent()[1].From, "me@b.test");
  ASSERT_TRUE(service_.Dispatch(ctx_)) << "an empty queue is no error";
  EXPECT_EQ(transport_->Sent().size(), 3u);
}

TEST_F(DispatchTest, AStoreFailureLeavesTheJobQueued) {
  const int64_t id = Queue(Request());
  // The change to "dispatching" cannot be written with its event.
  Exec(stores_->Mail(),
       "CREATE TRIGGER no_events BEFORE INSERT ON mail_control_events "
       "BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  // The status and its event are written together, so the refused event takes the status change
  // back with it and the job stays queued for a later attempt.
  EXPECT_FALSE(service_.Dispatch(ctx_));
  EXPECT_EQ(Status(id), "queued|");
  // The transport is called after the change to dispatching has been stored. In the other order a
  // message could leave without a trace and be sent again.
  EXPECT_TRUE(transport_->Sent().empty());
}

TEST_F(DispatchTest, CancelAndRetryFollowTheJobsStatus) {
  struct Case {
    std::string status;
    std::string action;
    std::string answer;  // "ok" or the refusal
    std::string after;   // the status then
  };
  // A failed job can be retried or cancelled, a blocked one just cancelled. An uncertain job
  // allows neither, since the relay may already have accepted it and a second send could deliver
  // it twice. An action that is not known, such as delete, gets the answer for cancel.
  const Case cases[] = {
      {"queued", "cancel", "ok", "cancelled"},
      {"failed", "cancel", "ok", "cancelled"},
      {"blocked", "cancel", "ok", "cancelled"},
      {"sent", "cancel", "job cannot be cancelled", "sent"},
      {"cancelled", "cancel", "job cannot be cancelled", "cancelled"},
      {"uncertain", "cancel", "job cannot be cancelled", "uncertain"},
      {"dispatching", "cancel", "job cannot be cancelled", "dispatching"},
      {"queued", "delete", "job cannot be cancelled", "queued"},
      {"failed", "retry", "ok", "queued"},
      {"blocked", "retry", "only definitely failed jobs can be retried", "blocked"},
      {"uncertain", "retry", "only definitely failed jobs can be retried", "uncertain"},
      {"queued", "retry", "only definitely failed jobs can be retried", "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.action);
    Reset();
    const int64_t id = Queue(Request());
    // Removes the event written by queueing, so that Events shows nothing but what the action
    // adds.
    Exec(stores_->Mail(), "DELETE FROM mail_control_events");
    // The old detail and the time 1 are markers: an accepted action must replace both, and a
    // refused one must leave the row as it is.
    Exec(stores_->Mail(), "UPDATE mail_outbox SET status = '" + c.status +
                              "', detail = 'earlier detail', updated_at = 1");
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, id, c.action)), c.answer);
    if (c.answer == "ok") {
      // An accepted action clears the detail, which leaves two bars side by side, as in "queued||"
      // followed by the current time.
      EXPECT_EQ(One(stores_->Mail(),
                    "SELECT status || '|' || detail || '|' || updated_at FROM mail_outbox"),
                c.after + "||" + std::to_string(clock_.Now().unix_sec));
      EXPECT_EQ(Events(), "1,send." + c.action + "," + std::to_string(id) + ",");
    } else {
      EXPECT_EQ(Status(id), c.after + "|earlier detail");
      EXPECT_EQ(Events(), "");
    }
  }
  EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 99, "cancel")),
            "sql: no rows in result set");
  // Job 1 exists at this point, left by the last case, but asking for it through another domain
  // gives the same answer as an id that does not exist.
  EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain + 1, kAdmin, 1, "cancel")),
            "sql: no rows in result set")
      << "a job of another domain";
}

TEST_F(DispatchTest, ARetriedJobGoesOutAgainUnderItsIdAndHash) {
  transport_->answer = [](const core::Context&, const Envelope&) {
    return core::Fail(core::Error("421 try later"));
  };
  ASSERT_EQ(QueueAndDispatch(), "failed|relay rejected message before acceptance");
  // Kept to put the row right again after the hash is altered below, and to show at the end that a
  // retry does not compute a new one.
  const std::string hash = One(stores_->Mail(), "SELECT content_hash FROM mail_outbox");

  transport_->ready = false;
  // A retry runs the checks on relay, policy and content at once instead of leaving them to the
  // next dispatch. Each refusal here leaves the job failed, so the following attempt starts from
  // the same state.
  EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 1, "retry")), "relay unavailable");
  transport_->ready = true;
  Exec(stores_->Mail(), "UPDATE mail_control SET paused = 1");
  EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 1, "retry")),
            "sending disabled or sender changed");
  Exec(stores_->Mail(), "UPDATE mail_control SET paused = 0");
  Exec(stores_->Mail(), "UPDATE mail_outbox SET content_hash = 'ab'");
  EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 1, "retry")),
            "message differs from approved template");
  Exec(stores_->Mail(), "UPDATE mail_outbox SET content_hash = '" + hash + "'");

  transport_->answer = [](const core::Context&, const Envelope&) { return core::Ok(); };
  ASSERT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 1, "retry")), "ok");
  ASSERT_TRUE(service_.Dispatch(ctx_));
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT id || '|' || status || '|' || content_hash FROM "
                "mail_outbox"),
            "1|sent|" + hash);
  // The refused attempt and the retry each handed over an envelope, both under id 1.
  ASSERT_EQ(transport_->Sent().size(), 2u);
  EXPECT_EQ(transport_->Sent()[1].ID, 1);
}

TEST_F(DispatchTest, SixtyRetriesAnHourPerDomain) {
  transport_->answer = [](const core::Context&, const Envelope&) {
    return core::Fail(core::Error("421 try later"));
  };
  ASSERT_EQ(QueueAndDispatch(), "failed|relay rejected message before acceptance");
  // Retries are counted from the send.retry events and not from the jobs, since one job can be
  // retried many times.
  const int64_t now = clock_.Now().unix_sec;
  // 59 within the hour, others older or of another domain.
  Exec(stores_->Mail(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 59) "
       "INSERT INTO mail_control_events(domain_id, owner_id, actor, action, target, detail, "
       "created_at) SELECT 7, 9, 1, 'send.retry', 1, '', " +
           std::to_string(now - 3599) + " FROM n UNION ALL SELECT 7, 9, 1, 'send.retry', 1, '', " +
           std::to_string(now - 3600) + " UNION ALL SELECT 8, 9, 1, 'send.retry', 1, '', " +
           std::to_string(now));
  ASSERT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 1, "retry")), "ok");  // the 60th
  // The transport still refuses, which brings the job back to failed. A queued job could not be
  // retried, and the next refusal would then say nothing about the limit.
  ASSERT_TRUE(service_.Dispatch(ctx_));
  ASSERT_EQ(Status(1), "failed|relay rejected message before acceptance");
  EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 1, "retry")), "retry limit reached");
  // The retry accepted above was recorded at the current time and still counts, but 1 is well
  // below 60.
  clock_.Advance(std::chrono::seconds(2));  // the 59 leave the hour
  EXPECT_EQ(Outcome(service_.JobAction(ctx_, kDomain, kAdmin, 1, "retry")), "ok");
}

// The cycles run on a thread of the service, so results are awaited with WaitUntil. Their pace
// follows real time, while the heartbeat's value comes from the fixture's clock.
class WorkerTest : public OutboxTest {
 protected:
  std::string Health() {
    return One(stores_->Mail(), "SELECT heartbeat || '|' || detail FROM mail_control_health");
  }
};

TEST_F(WorkerTest, TheFirstCycleSendsAtOnceAndLaterOnesEveryTwoSeconds) {
  const int64_t first = Queue(Request("key-worker-first-0"));
  const int64_t second = Queue(Request("key-worker-second0"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_.Start(ctx_));
  ASSERT_TRUE(WaitUntil([&] { return transport_->Sent().size() == 1; }));
  // Well before the first tick of 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // Awaited rather than read at once, because the envelope can be seen before the cycle has stored
  // its heartbeat. Nothing after the bar means the cycle met no error.
  EXPECT_TRUE(WaitUntil([&] { return Health() == "1700000000|"; }));
  EXPECT_EQ(Status(second), "queued|") << "one job per cycle";
  ASSERT_TRUE(WaitUntil([&] { return Status(second).starts_with("sent|"); }));
  // Measured from before Start, so it covers the whole wait for the second cycle. The bound of
  // 1900 ms leaves a little slack below the 2 s tick.
  const auto gap = std::chrono::steady_clock::now() - started;
  service_.Stop();
  EXPECT_GE(gap, std::chrono::milliseconds(1900));
  EXPECT_EQ(Status(first), "sent|accepted by SMTP relay; final delivery unconfirmed");
}

TEST_F(WorkerTest, AFailingCycleMarksTheHeartbeatAndTheWorkerGoesOn) {
  // A row the queue cannot read fails every dispatch.
  Exec(stores_->Mail(),
       "INSERT INTO mail_outbox(domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
       "template_id, template_revision, requester, recipient, variables, content_hash, "
       "request_hash, idempotency_key, status, created_at, updated_at) VALUES (7, 3, 9, 1, "
       "'info@example.com', 5, 2, 21, 'bob@example.net', 'not json', '', '', "
       "'broken-key-000000', 'queued', 1, 1)");
  ASSERT_TRUE(service_.Start(ctx_));
  ASSERT_TRUE(WaitUntil([&] { return Health() == "1700000000|outbox processing error"; }));
  // Once the row is readable again the next cycle is clean.
  Exec(stores_->Mail(), "UPDATE mail_outbox SET status = 'cancelled'");
  // A new time lets the test tell a fresh heartbeat from the one stored by the failing cycle.
  clock_.Advance(std::chrono::seconds(5));
  // A clean cycle also clears the error text, so an old failure does not stay on display.
  EXPECT_TRUE(WaitUntil([&] { return Health() == "1700000005|"; }));
  service_.Stop();
}

TEST_F(WorkerTest, StopDuringASendStillRecordsItsOutcome) {
  // Holds the send open, so that Stop arrives while the relay's answer is still pending.
  transport_->answer = BlockUntilCancelled;
  const int64_t id = Queue(Request());
  ASSERT_TRUE(service_.Start(ctx_));
  ASSERT_TRUE(WaitUntil([&] { return transport_->Sent().size() == 1; }));
  EXPECT_EQ(Status(id), "dispatching|");
  const auto stopping = std::chrono::steady_clock::now();
  service_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(6));
  // The outcome has to be written although the send was cancelled. Otherwise the job would stay
  // dispatching, where it can be neither cancelled nor retried and goes on counting against the
  // pending limit.
  EXPECT_EQ(Status(id),
            "uncertain|relay acceptance unknown; inspect relay logs before sending again");
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT count(*) FROM mail_control_events WHERE action = "
                "'send.uncertain'"),
            "1");
}

}  // namespace
}  // namespace yolvanex::mailcontrol::testing
