// Certificate requests and the status of their jobs for a website created
// on a sandboxed host, in a network of its own where example.com is
// 127.0.0.1 and nothing listens: what is refused before any row is written,
// a job whose website goes away while it waits for the host lock, and the
// log read in pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "db/test_support.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/site_host_fixture.h"

namespace yolvanex::handlers::testing {
namespace {

using namespace std::chrono_literals;
using db::testing::One;
using ::testing::StartsWith;

// A host with one website, example.com with id 1, which the helpers below use by default.
class SiteSSLTest : public SiteHostTest {
 protected:
  void SetUp() override {
    SiteHostTest::SetUp();
    // A skip in the base class does not end this function by itself, and the steps below need the
    // host that the base prepares.
    if (IsSkipped()) return;
    WriteFile("/etc/hosts", "127.0.0.1 localhost example.com\n");
    CreateSite();
  }
  void TearDown() override {
    // Certificate jobs outlive the request that started them, so they get up to 30 s to let go of
    // the stores before the base class takes the host down.
    EXPECT_TRUE(web_.ReleaseStores(30s)) << "a certificate job outlived its test";
    SiteHostTest::TearDown();
  }

  Answer Issue(std::string body, std::string id = "1") {
    return Call(&WebHandler::IssueSSL, "POST", {{"id", id}}, std::move(body));
  }
  // Builds its request by hand because the handler reads "after" from the query string. No router
  // runs here, so the id is set as a path value directly.
  Answer Status(std::string after = "") {
    http::ResponseRecorder w;
    auto r =
        http::NewRequest("GET", "/api/domains/1/ssl" + (after.empty() ? "" : "?after=" + after));
    r.SetPathValue("id", "1");
    web_.GetSSL(w, r);
    Answer a{.code = w.code(), .raw = w.body()};
    // An answer that is not JSON becomes a null body, while raw keeps the exact bytes for the
    // checks of key order.
    a.body = core::ParseJSON(w.body()).value_or(core::Json());
    return a;
  }
  // The count comes back as text, so tests compare it with "0".
  std::string Jobs() { return One(Web(), "SELECT COUNT(*) FROM ssl_jobs"); }
  // Waits for the job to leave "running"; its status then.
  std::string Finished(int64_t job) {
    // Gives up after 600 rounds of 50 ms, or 30 s, and returns "running", so a stuck job fails the
    // comparison instead of hanging the test.
    for (int i = 0; i < 600; ++i) {
      const std::string status = One(Web(), "SELECT status FROM ssl_jobs WHERE id = ?", job);
      if (status != "running") return status;
      std::this_thread::sleep_for(50ms);
    }
    return "running";
  }
};

TEST_F(SiteSSLTest, RequestsAreCheckedBeforeAnythingIsWritten) {
  // Has no braces, so that further fields can be spliced in after it.
  const std::string agreed = R"("agree_tos":true)";
  const struct {
    std::string body;
    int code;
    std::string error;
  } refused[] = {
      {"{}", 400, "accept the Let's Encrypt Subscriber Agreement to continue"},
      {R"({"agree_tos":false,"dry_run":true})", 400,
       "accept the Let's Encrypt Subscriber Agreement to continue"},
      {R"({"agree_tos":"yes"})", 400, "accept the Let's Encrypt Subscriber Agreement to continue"},
      {"[true]", 400, "accept the Let's Encrypt Subscriber Agreement to continue"},
      {"{" + agreed + R"(,"email":"Bob <b@example.com>"})", 400,
       "enter a valid contact email address"},
      {"{" + agreed + R"(,"email":"<b@example.com>"})", 400, "enter a valid contact email address"},
      {"{" + agreed + R"(,"email":")" + std::string(243, 'b') + R"(@example.com"})", 400,
       "enter a valid contact email address"},
  };
  // The consent must be a JSON true: the text "yes" and a body that is an array are refused like a
  // missing field. The address has to be bare, without a display name or angle brackets. The last
  // case is 243 letters plus the 12 characters of "@example.com", 255 in all.
  for (const auto& c : refused) {
    Answer a = Issue(c.body);
    EXPECT_EQ(a.code, c.code) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // The body is acceptable here, so the unknown id is the only thing left to refuse.
  EXPECT_EQ(Issue("{" + agreed + "}", "99").error(), "website not found");

  // Set back to active below, because the later requests have to get past this check.
  ASSERT_TRUE(Web().Exec("UPDATE domains SET status='suspended' WHERE id=1"));
  Answer suspended = Issue("{" + agreed + "}");
  EXPECT_EQ(suspended.code, 409);
  EXPECT_EQ(suspended.error(), "activate the website before requesting a certificate");
  ASSERT_TRUE(Web().Exec("UPDATE domains SET status='active' WHERE id=1"));

  // Copied into a string because setenv may invalidate the pointer that getenv returns. The old
  // value is put back right after the call, as the accepted request further down needs to find
  // certbot again.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", "/usr/sbin:/sbin", 1);
  Answer no_certbot = Issue("{" + agreed + "}");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(no_certbot.code, 503);
  EXPECT_EQ(no_certbot.error(),
            "Certbot must be installed and the panel must have root provisioning access");
  // Covers all the refusals above at once: none of them left a job behind.
  EXPECT_EQ(Jobs(), "0");

  // The address is taken trimmed; the job then fails on the host (nothing
  // serves the challenge here), which is no concern of the request.
  Answer accepted = Issue("{" + agreed + R"(,"email":"  b@example.com ","dry_run":true})");
  // Stops the test here on a refusal, since the checks below need job 1 to exist.
  ASSERT_EQ(accepted.code, 202) << accepted.raw;
  // Compared as raw bytes, which also fixes the order of the keys and the newline at the end.
  EXPECT_EQ(accepted.raw,
            "{\"success\":true,\"data\":{\"dry_run\":true,\"job_id\":1,\"status\":\"running\"}}\n");
  // Besides checking the outcome, this waits until the job is over, so the next query reads a row
  // that no longer changes.
  EXPECT_EQ(Finished(1), "failed");
  EXPECT_EQ(One(Web(), "SELECT dry_run FROM ssl_jobs WHERE id = 1"), "1");
}

TEST_F(SiteSSLTest, AWebsiteDeletedWhileItsJobWaitsFailsTheJob) {
  // Held before the request is made, so the job cannot get past the lock before the website is
  // deleted. The 202 still arrives, which shows that accepting a request does not wait for the
  // lock.
  std::unique_lock host(hostProvisioningMu);
  Answer accepted = Issue(R"({"agree_tos":true})");
  ASSERT_EQ(accepted.code, 202) << accepted.raw;
  // The job logs its first line, then waits for the lock held here.
  for (int i = 0; i < 3000 && One(Web(), "SELECT COUNT(*) FROM ssl_job_logs") == "0"; ++i) {
    // At most 3000 rounds of 20 ms, a minute, for the job's thread to write that line.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Status().data()["job"]["status"], "running");
  // Done while the job still waits, so its lookup after the lock finds no website. The job's own
  // row stays and can report the failure.
  ASSERT_TRUE(Web().Exec("DELETE FROM domains WHERE id = 1"));
  host.unlock();
  EXPECT_EQ(Finished(1), "failed");
  EXPECT_EQ(One(Web(), "SELECT error FROM ssl_jobs WHERE id = 1"), "sql: no rows in result set");
  // Joining all the rows shows that the job wrote exactly these two lines, and in what order.
  EXPECT_EQ(One(Web(), "SELECT group_concat(level || ' ' || message, '|') FROM ssl_job_logs"),
            "info Certificate operation persisted; waiting for host provisioning lock.|"
            "error sql: no rows in result set");
}

TEST_F(SiteSSLTest, TheLogIsReadInPagesAfterTheLastLineSeen) {
  // Without a job there are no lines to move past, so the position sent comes back unchanged as
  // next_after.
  Answer none = Status("7");
  ASSERT_EQ(none.code, 200) << none.raw;
  EXPECT_EQ(none.data()["job"], nullptr);
  EXPECT_EQ(none.data()["logs"], core::Json::array());
  EXPECT_EQ(none.data()["next_after"], 7);
  EXPECT_EQ(none.data()["site_active"], true);
  EXPECT_EQ(none.data()["certificate"], nullptr);
  EXPECT_EQ(none.data()["certificate_error"], "");
  EXPECT_EQ(none.data()["https_configured"], false);

  ASSERT_TRUE(Web().Exec(
      "INSERT INTO ssl_jobs (id, domain_id, dry_run, status, error, started_at, finished_at) "
      "VALUES (1, 1, 0, 'failed', 'old', '2027-01-15T07:00:00Z', '2027-01-15T07:01:00Z'), "
      "(2, 1, 1, 'running', '', '2027-01-15T08:00:00Z', NULL)"));
  ASSERT_TRUE(
      Web().Exec("INSERT INTO ssl_job_logs (id, job_id, level, message, created_at) VALUES "
                 "(1, 1, 'error', 'old', '2027-01-15T07:01:00Z'), "
                 "(2, 2, 'info', 'one', '2027-01-15T08:00:00Z'), "
                 "(3, 2, 'info', 'two', '2027-01-15T08:00:01Z'), "
                 "(4, 2, 'ok', 'three', '2027-01-15T08:00:02Z')"));
  // A position that is not a number reads from the start.
  Answer all = Status("abc");
  ASSERT_EQ(all.code, 200) << all.raw;
  EXPECT_EQ(all.data()["job"].dump(), R"({"id":2,"dry_run":true,"status":"running","error":"",)"
                                      R"("started_at":"2027-01-15T08:00:00Z","finished_at":null})");
  EXPECT_EQ(all.data()["logs"].size(), 3u);
  EXPECT_EQ(all.data()["logs"][0].dump(),
            R"({"id":2,"level":"info","message":"one","created_at":"2027-01-15T08:00:00Z"})");
  EXPECT_EQ(all.data()["next_after"], 4);

  Answer newer = Status("2");
  EXPECT_EQ(newer.data()["logs"].size(), 2u);
  EXPECT_EQ(newer.data()["logs"][0]["message"], "two");
  EXPECT_EQ(newer.data()["next_after"], 4);
  Answer caught_up = Status("4");
  EXPECT_EQ(caught_up.data()["logs"], core::Json::array());
  EXPECT_EQ(caught_up.data()["next_after"], 4);

  // Keys of the answer in byte order.
  EXPECT_THAT(all.raw, StartsWith(R"({"success":true,"data":{"certbot_installed":true,)"
                                  R"("certificate":null,"certificate_error":"",)"
                                  R"("domain":"example.com","https_configured":false,"job":)"));
}

}  // namespace
}  // namespace yolvanex::handlers::testing
