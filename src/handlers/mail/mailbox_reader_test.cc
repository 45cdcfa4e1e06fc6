// The mailbox reader's login and session checks in process, past the panel's
// session verifier (which refuses most of these requests first in the
// daemon), on migrated stores and a pinned clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "auth/password.h"
#include "auth/session.h"
#include "core/clock.h"
#include "core/json.h"
#include "db/test_support.h"
#include "handlers/auth_handlers.h"
#include "handlers/login_proof_test_support.h"
#include "handlers/login_security.h"
#include "handlers/mail/handlers.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed, so that expiry depends only on Advance and not on how long a test runs.
constexpr int64_t kReaderClockStart = 1'800'000'000;
// Handed over as the finished hash of a panel session; no session row stands behind it.
constexpr std::string_view kPanelSession =
    "1111111111111111111111111111111111111111111111111111111111111111";
// Matches the address and password that SetUp stores, so a refusal of this body comes from
// something else in the request.
constexpr std::string_view kLogin =
    R"({"email":"info@example.com","password":"correct horse battery"})";

// The parts of a recorded response that the tests look at. A body that is no JSON becomes an empty
// value instead of failing the call.
struct ReaderAnswer {
  int code = 0;
  core::Json body;
  std::string set_cookie;
  std::string retry_after;
  std::string error() const { return body.value("error", std::string()); }
};

// What a browser of the panel sends: over TLS to panel.example:8443, from a
// page of that origin, as bob (2) in one panel session.
struct ReaderBrowser {
  std::string host = "panel.example:8443";
  std::string origin = "https://panel.example:8443";
  std::string content_type = "application/json";
  std::string panel_session = std::string(kPanelSession);
  bool tls = true;
  int64_t user = 2;
  std::string mid = "1";  // as the route spells it
  std::string reader_cookie;
};

// Wires real handlers to migrated databases and calls their methods directly. Both handlers hold a
// pointer to the same clock, so Advance moves login protection and reader sessions together.
class MailboxReaderTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    MigratedStoresTest::SetUp();
    auth_.SystemDB = &stores_->System();
    auth_.clock = &clock_;
    mail_.MailDB = &stores_->Mail();
    mail_.WebDB = &stores_->Web();
    mail_.AuthH = &auth_;
    mail_.clock = &clock_;
    auto hash = auth::HashPassword("correct horse battery");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (2, 'bob', 'x', 'user')"));
    // The owner is user 2 here and in mail_domains below. readerIdentity compares the two and then
    // the caller, so a different number in either would turn the logins into 401.
    ASSERT_TRUE(stores_->Web().Exec(
        "INSERT INTO domains (id, domain, document_root, user_id, status) VALUES (1, "
        "'example.com', '/srv/yolvanex/sites/example.com/public_html', 2, 'active')"));
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'example.com', 2)"));
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mailboxes (id, mail_domain_id, email, password_hash) VALUES (1, 1, "
        "'info@example.com', ?)",
        *hash));
  }

  using Route = void (MailHandler::*)(http::ResponseWriter&, http::Request&);
  // Runs one route method without a router. The URL is a filler, as the handlers take the mailbox
  // from the path value `mid`.
  ReaderAnswer Call(Route route, std::string_view method, std::string_view body,
                    const ReaderBrowser& b) {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method, "/api/mailbox/1/x", std::string(body));
    r.tls = b.tls;
    r.host = b.host;
    r.remote_addr = "192.0.2.7:5000";
    r.header.Set("Origin", b.origin);
    r.header.Set("Content-Type", b.content_type);
    if (!b.reader_cookie.empty()) {
      // The name ends in 1 whatever `mid` says, because the cookie is named after the parsed id.
      r.header.Set("Cookie", "__Host-yolvanex_mailbox_1=" + b.reader_cookie);
    }
    r.SetPathValue("mid", b.mid);
    // Twice the start time keeps the panel claims valid however far a test advances the clock, so
    // only reader sessions run out.
    auth::SetRequestIdentity(
        r, {.claims = auth::SessionClaims(b.user, "bob", "user", kReaderClockStart * 2)});
    // Left unset when empty, which is how a request without a panel session is made.
    if (!b.panel_session.empty()) auth::internal::SetCurrentSessionHash(r, b.panel_session);
    (mail_.*route)(w, r);
    return ReaderAnswer{.code = w.code(),
                        .body = core::ParseJSON(w.body()).value_or(core::Json()),
                        .set_cookie = w.result_header().Get("Set-Cookie"),
                        .retry_after = w.result_header().Get("Retry-After")};
  }

  // Logs `b` in and keeps the reader cookie.
  void LogIn(ReaderBrowser& b) {
    ReaderAnswer a = Call(&MailHandler::MailboxLogin, "POST", kLogin, b);
    // A failed ASSERT leaves only this helper; the calling test goes on with its old cookie.
    ASSERT_EQ(a.code, 200) << a.body.dump();
    const std::string prefix = "__Host-yolvanex_mailbox_1=";
    ASSERT_THAT(a.set_cookie, StartsWith(prefix));
    // The 64 characters after the prefix are the token; the cookie's attributes follow.
    b.reader_cookie = a.set_cookie.substr(prefix.size(), 64);
  }
  ReaderAnswer Session(const ReaderBrowser& b) {
    return Call(&MailHandler::MailboxSession, "GET", "", b);
  }
  void Advance(int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

  core::FakeClock clock_{core::Time{.unix_sec = kReaderClockStart}};
  AuthHandler auth_;
  MailHandler mail_;
};

// Each of the four browsers has one thing wrong, so each check must refuse on its own.
TEST_F(MailboxReaderTest, LoginsFromOutsideThePanelsOwnPagesAreRefusedFirst) {
  ReaderBrowser text, plain, foreign, unsigned_in;
  text.content_type = "text/plain";
  plain.tls = false;
  foreign.origin = "https://evil.test";
  unsigned_in.panel_session.clear();
  for (const ReaderBrowser* b : {&text, &plain, &foreign, &unsigned_in}) {
    ReaderAnswer a = Call(&MailHandler::MailboxLogin, "POST", kLogin, *b);
    EXPECT_EQ(a.code, 403) << b->origin << " " << b->content_type;
    EXPECT_EQ(a.error(), "same-origin HTTPS panel session required");
  }
  // Refused before login protection is asked, so these requests use up no attempts.
  EXPECT_EQ(One(stores_->System(), "SELECT COUNT(*) FROM login_history"), "0");

  // A cookie of the wrong length never reaches the session rows.
  ASSERT_TRUE(stores_->Mail().Exec("DROP TABLE mailbox_reader_sessions"));
  ReaderBrowser short_cookie;
  // One short of 64. With the table dropped, a query would end in 503, so the 401 shows that none
  // was made.
  short_cookie.reader_cookie = std::string(63, 'a');
  ReaderAnswer a = Session(short_cookie);
  EXPECT_EQ(a.code, 401);
  EXPECT_EQ(a.error(), "Mailbox email and password required");
}

TEST_F(MailboxReaderTest, SessionsEndIdleAfterEightHoursOrFromAnotherOrigin) {
  ReaderBrowser b;
  LogIn(b);
  // The same panel session and cookie, sent to another host name.
  ReaderBrowser elsewhere = b;
  // Host and origin change together, so the request is still same-origin and gets past that check.
  // What refuses it is the origin stored with the session.
  elsewhere.host = "localhost";
  elsewhere.origin = "https://localhost";
  ReaderAnswer moved = Session(elsewhere);
  EXPECT_EQ(moved.code, 401);
  EXPECT_EQ(moved.error(),
            "Mailbox session expired or revoked. Enter the email and password again.");
  EXPECT_THAT(moved.set_cookie, HasSubstr("Max-Age=0"));

  // A second login of the same panel session replaces the first.
  LogIn(b);
  EXPECT_EQ(One(stores_->Mail(), "SELECT COUNT(*) FROM mailbox_reader_sessions"), "1");
  // 1860 seconds, just over the idle limit of 1800.
  Advance(31 * 60);
  EXPECT_EQ(Session(b).code, 401);

  LogIn(b);
  int valid = 0;
  // The bound of 60 only keeps a session that never ends from looping forever.
  for (; valid < 60; ++valid) {
    Advance(10 * 60);
    if (Session(b).code != 200) break;
  }
  // Checked every 10 minutes, it lasts until 8 hours after the login.
  EXPECT_EQ(valid, 47);
}

TEST_F(MailboxReaderTest, LoginsPassTheLoginProtection) {
  ReaderBrowser b;
  // Five wrong passwords are still answered as such. The next attempt has the right one and is
  // refused all the same, so the proof is asked for before the password is looked at.
  for (int i = 0; i < 5; ++i) {
    ReaderAnswer failed = Call(&MailHandler::MailboxLogin, "POST",
                               R"({"email":"info@example.com","password":"wrong password"})", b);
    ASSERT_EQ(failed.code, 401) << i;
  }
  // The history's username is the mailbox account key, not the panel user bob, so failures here do
  // not count against his own login name.
  EXPECT_EQ(One(stores_->System(),
                "SELECT COUNT(*) || ' ' || min(username) FROM login_history WHERE outcome = "
                "'failed'"),
            "5 mailbox:1:info@example.com");
  ReaderAnswer refused = Call(&MailHandler::MailboxLogin, "POST", kLogin, b);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.error(), "Complete the browser security check before trying again.");

  ReaderAnswer ready = Call(&MailHandler::MailboxChallenge, "POST", kLogin, b);
  ASSERT_EQ(ready.code, 200);
  const core::Json& d = ready.body["data"];
  EXPECT_EQ(d["code"], "ready");
  EXPECT_EQ(d["bits"], 16);
  EXPECT_GT(d["expires_at"].get<int64_t>(), kReaderClockStart);
  // The same login again, now with the token just issued and a nonce found for it.
  core::Json solved = core::ParseJSON(kLogin).value();
  solved["challenge_token"] = d["token"];
  solved["challenge_nonce"] = testing::SolveLoginProof(d["token"].get<std::string>());
  EXPECT_EQ(Call(&MailHandler::MailboxLogin, "POST", solved.dump(), b).code, 200);

  ReaderAnswer limited;
  // Challenges have a limit of their own kind, reached here without any further login. The test
  // does not fix the exact number, only that 70 requests are enough.
  for (int i = 0; i < 70 && limited.code != 429; ++i) {
    limited = Call(&MailHandler::MailboxChallenge, "POST", kLogin, b);
  }
  EXPECT_EQ(limited.code, 429);
  EXPECT_EQ(limited.error(), "Too many login attempts. Please wait before trying again.");
  EXPECT_NE(limited.retry_after, "");
}

// The id's spellings are one account: each is not a fresh budget of attempts.
TEST_F(MailboxReaderTest, EverySpellingOfTheIdCountsForOneAccount) {
  ReaderBrowser b;
  // Five spellings that all parse to 1, one failure each. Counted apart, none of them would reach
  // the five failures that bring the challenge.
  for (const char* mid : {"1", "01", "001", "+1", "0001"}) {
    b.mid = mid;
    ASSERT_EQ(Call(&MailHandler::MailboxLogin, "POST",
                   R"({"email":"info@example.com","password":"wrong password"})", b)
                  .code,
              401)
        << mid;
  }
  // "00001" was not used before and is refused at once, so the count follows the number and not
  // the text.
  for (const char* mid : {"1", "01", "00001"}) {
    b.mid = mid;
    ReaderAnswer refused = Call(&MailHandler::MailboxLogin, "POST", kLogin, b);
    EXPECT_EQ(refused.code, 403) << mid;
    EXPECT_EQ(refused.set_cookie, "") << mid;
  }
  EXPECT_EQ(One(stores_->System(),
                "SELECT COUNT(*) || ' ' || COUNT(DISTINCT username) || ' ' || min(username) FROM "
                "login_history WHERE outcome = 'failed'"),
            "5 1 mailbox:1:info@example.com");
}

}  // namespace
}  // namespace yolvanex::handlers
