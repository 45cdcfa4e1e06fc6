/*
 * Runs login admission against an SQL store and a clock that moves only when a test says so, then
 * checks both the decision returned and the rows left behind in the limit, history and challenge
 * tables. Most tests go through the fixture's Admit, which builds a request and calls admitLogin;
 * the rest call recordLogin or send a request through an HTTP handler into a recorder. Exact row
 * counts and ids are expected, so the tests rely on starting with empty tables. Window edges are
 * reached by advancing the clock or by seeding a row with a chosen start.
 */
#include "handlers/login_security.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/identity.h"
#include "auth/system_store_test.h"
#include "auth/token.h"
#include "core/clock.h"
#include "core/json.h"
#include "handlers/auth_handlers.h"
#include "handlers/login_proof_test_support.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using core::Json;
using testing::SolveLoginProof;

// A fixed start lets every expected time be written as an offset from it, such as a challenge
// ending at start + 120.
constexpr int64_t kSecurityClockStart = 1'800'000'000;

// The handler holds plain pointers to the store and the clock. clock_ is declared before handler_,
// so it is destroyed after it and the pointer stays valid for the handler's whole life.
class LoginSecurityTest : public auth::testing::SystemStoreTest {
 protected:
  void SetUp() override {
    SystemStoreTest::SetUp();
    handler_.SystemDB = &store();
    handler_.clock = &clock_;
  }

  // The peer carries a port, which the tests vary to show that limits do not depend on it. The
  // https URL fixes the origin that challenges are bound to.
  static http::Request From(std::string_view peer) {
    http::Request r = http::NewRequest("POST", "https://panel.example/api/auth/login");
    r.remote_addr = peer;
    r.header.Set("User-Agent", "tester");
    return r;
  }

  // With `challenge` true this asks for a challenge, with false it is a login attempt. An error
  // fails the test and gives back an empty decision, so the caller's comparison of `code` fails
  // too instead of reading a missing value.
  LoginDecision Admit(std::string_view peer, bool challenge, std::string_view name,
                      std::string_view token = "", std::string_view nonce = "") {
    http::Request r = From(peer);
    auto d = handler_.admitLogin(r, challenge, name, "pw", token, nonce);
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(LoginDecision{});
  }

  // The query must yield one integer, because std::stoll throws on text that does not start with a
  // number.
  int64_t Count(std::string_view sql) { return std::stoll(One(sql)); }
  void Advance(int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

  core::FakeClock clock_{core::Time{.unix_sec = kSecurityClockStart}};
  AuthHandler handler_;
};

TEST(ValidLoginProof, ChecksFormBeforeDigest) {
  const std::string token(64, 'a');
  const std::string nonce = SolveLoginProof(token);
  EXPECT_TRUE(validLoginProof(token, nonce));
  struct Case {
    std::string token, nonce;
  };
  // Each entry breaks one rule of form: an empty nonce, 13 digits where 12 is the most, a sign
  // before a good nonce, a token of 63 digits, and one of the right length that ends in a letter
  // outside hex.
  const Case refused[] = {
      {token, ""},          {token, "1234567890123"}, {token, "+" + nonce},
      {token, "-" + nonce}, {token.substr(1), nonce}, {std::string(63, 'a') + "g", nonce},
  };
  for (const Case& c : refused) EXPECT_FALSE(validLoginProof(c.token, c.nonce)) << c.nonce;
}

TEST(WriteLoginDecision, ForbidsWithoutWaitAndLimitsWithOne) {
  http::ResponseRecorder challenged;
  writeLoginDecision(challenged,
                     LoginDecision{.code = "challenge_required", .challenge_required = true});
  // retry_after is still 0 here, so waiting would not help and the answer is 403 with no
  // Retry-After header.
  EXPECT_EQ(challenged.code(), 403);
  EXPECT_FALSE(challenged.result_header().Has("Retry-After"));
  // Comparing the whole body pins the key order and the final newline, and shows that token, bits
  // and expires_at are left out when no challenge was issued.
  EXPECT_EQ(challenged.body(),
            "{\"success\":false,\"data\":{\"code\":\"challenge_required\",\"challenge_required\":"
            "true,\"retry_after\":0},\"error\":\"Complete the browser security check before "
            "trying again.\"}\n");

  http::ResponseRecorder limited;
  writeLoginDecision(limited, LoginDecision{.code = "rate_limited", .retry_after = 42});
  EXPECT_EQ(limited.code(), 429);
  EXPECT_EQ(limited.result_header().Get("Retry-After"), "42");
  EXPECT_NE(limited.body().find("\"Too many login attempts. Please wait before trying again.\""),
            std::string::npos);
}

TEST_F(LoginSecurityTest, SixtyFirstRequestBlocksTheAddressScope) {
  // The request limit blocks only when exceeded, so requests 1 to 60 pass and the 61st is the
  // first to be refused.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Admit("198.51.100.7:1", true, "ann").code, "ready") << i;
  }
  // Another port of the same address still adds to the same count.
  LoginDecision d = Admit("198.51.100.7:2", true, "ann");
  EXPECT_EQ(d.code, "rate_limited");
  EXPECT_EQ(d.retry_after, 900);
  // group_concat would give "blocked,blocked" for two rows, so this also proves that the 60
  // admitted challenge requests left no history.
  EXPECT_EQ(One("SELECT group_concat(outcome) FROM login_history"), "blocked");

  Advance(100);
  const std::string global_before = One("SELECT requests FROM login_limits WHERE key='global'");
  // The block belongs to the address: another name and a real login are refused as well. 100 of
  // the 900 seconds have passed, which leaves 800.
  EXPECT_EQ(Admit("198.51.100.7:3", false, "bob").retry_after, 800);
  EXPECT_EQ(Count("SELECT count(*) FROM login_history"), 1);
  // Requests refused during a running block do not use up the panel-wide window, so one blocked
  // address cannot exhaust it for everybody else.
  EXPECT_EQ(One("SELECT requests FROM login_limits WHERE key='global'"), global_before);
  // Challenge requests never count as attempts.
  EXPECT_EQ(Count("SELECT max(attempts) FROM login_limits"), 0);
}

TEST_F(LoginSecurityTest, TenAttemptsInTheWindowBlockTheNext) {
  // The row is keyed by a hash of the address, and 10, 10, 0 are its requests, attempts and
  // blocked_until. Seeding it avoids the challenges that real attempts would meet after the fifth.
  ASSERT_TRUE(store().Exec("INSERT INTO login_limits VALUES (?, ?, 10, 10, 0, ?)",
                           "ip:" + auth::SessionHash("198.51.100.8"), kSecurityClockStart - 10,
                           kSecurityClockStart - 10));
  LoginDecision d = Admit("198.51.100.8:1", false, "ann");
  EXPECT_EQ(d.code, "rate_limited");
  // A new block runs its full 900 seconds from now, not from the start of the window ten seconds
  // ago.
  EXPECT_EQ(d.retry_after, 900);
  EXPECT_EQ(One("SELECT outcome FROM login_history"), "blocked");
  EXPECT_EQ(Count("SELECT blocked_until FROM login_limits WHERE key LIKE 'ip:%'"),
            kSecurityClockStart + 900);
}

TEST_F(LoginSecurityTest, ChallengeAfterFiveAttemptsServesOnce) {
  const std::string peer = "198.51.100.9:1";
  // Five attempts are let through without proof; the sixth, below, is the first that needs one.
  for (const char* name : {"Alice", "alice", "ALICE", "alice", "Alice"}) {
    ASSERT_EQ(Admit(peer, false, name).code, "allowed");
  }
  // Letter case does not make a new account.
  EXPECT_EQ(Count("SELECT count(*) FROM login_limits WHERE key LIKE 'account:%'"), 1);

  LoginDecision refused = Admit(peer, false, "alice");
  EXPECT_EQ(refused.code, "challenge_required");
  EXPECT_TRUE(refused.challenge_required);
  EXPECT_EQ(refused.retry_after, 0);
  // In SQL, joining text with NULL gives NULL, so ifnull keeps the row readable while showing that
  // no user id was stored.
  EXPECT_EQ(One("SELECT outcome || ' ' || username || ' ' || ifnull(user_id, 'none') "
                "FROM login_history"),
            "challenged alice none");

  LoginDecision issued = Admit(peer, true, "alice");
  EXPECT_EQ(issued.code, "ready");
  EXPECT_TRUE(issued.challenge_required);
  EXPECT_EQ(issued.token.size(), 64u);
  EXPECT_EQ(issued.bits, 16);
  EXPECT_EQ(issued.expires_at, kSecurityClockStart + 120);
  // Solving takes real time but none on the fake clock, so the challenge cannot expire meanwhile.
  const std::string nonce = SolveLoginProof(issued.token);

  // The next three tries each get one thing wrong: the address, the name, then the nonce. None of
  // them uses up the challenge, since the same token is still accepted afterwards.
  EXPECT_EQ(Admit("198.51.100.10:1", false, "alice", issued.token, nonce).code,
            "challenge_required");
  EXPECT_EQ(Admit(peer, false, "bob", issued.token, nonce).code, "challenge_required");
  EXPECT_EQ(Admit(peer, false, "alice", issued.token, "x").code, "challenge_required");
  // The challenge was issued to "alice", but its scope holds the name in lower case, so "Alice"
  // fits it.
  EXPECT_EQ(Admit(peer, false, "Alice", issued.token, nonce).code, "allowed");
  // The accepted login consumed the token, so the same valid proof does not work twice.
  EXPECT_EQ(Admit(peer, false, "alice", issued.token, nonce).code, "challenge_required");

  LoginDecision late = Admit(peer, true, "alice");
  // One second past the 120 the challenge lasts, yet well inside the 300-second window, so the
  // earlier attempts still count and a proof is still demanded.
  Advance(121);
  EXPECT_EQ(Admit(peer, false, "alice", late.token, SolveLoginProof(late.token)).code,
            "challenge_required");
}

TEST_F(LoginSecurityTest, OtherOriginDoesNotShareAChallenge) {
  for (int i = 0; i < 5; ++i) Admit("198.51.100.11:1", false, "carl");
  LoginDecision issued = Admit("198.51.100.11:1", true, "carl");
  http::Request r = From("198.51.100.11:1");
  // Address, name and proof all stay right and only the host changes, so the refusal can come from
  // nothing but the origin.
  r.host = "other.example";
  auto d = handler_.admitLogin(r, false, "carl", "", issued.token, SolveLoginProof(issued.token));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "challenge_required");
}

TEST_F(LoginSecurityTest, IPv6PeersOfOneNetworkShareAnAddressRow) {
  // The first two addresses agree in their first 64 bits and differ in the very next one; the
  // third already differs in bit 64. The expected counts of 2 and 1 therefore place the edge of
  // the shared scope exactly at /64.
  Admit("[2001:db8:1:2::1]:5000", true, "dora");
  Admit("[2001:db8:1:2:ffff::9]:5000", true, "dora");
  Admit("[2001:db8:1:3::1]:5000", true, "dora");
  EXPECT_EQ(One("SELECT group_concat(requests, ',') FROM (SELECT requests FROM login_limits "
                "WHERE key LIKE 'ip:%' ORDER BY requests)"),
            "1,2");
}

TEST_F(LoginSecurityTest, OverloadedPanelRefusesWithoutWriting) {
  // The seeded window began 10 seconds ago and already holds the full 1000 requests, so it has 300
  // - 10 = 290 seconds left.
  ASSERT_TRUE(store().Exec("INSERT INTO login_limits VALUES ('global', ?, 1000, 0, 0, ?)",
                           kSecurityClockStart - 10, kSecurityClockStart - 10));
  LoginDecision d = Admit("198.51.100.12:1", false, "eve");
  EXPECT_EQ(d.code, "rate_limited");
  EXPECT_EQ(d.retry_after, 290);
  // The seeded global row is still alone: the refusal came before any address or account row was
  // written.
  EXPECT_EQ(Count("SELECT count(*) FROM login_limits"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM login_history"), 0);

  // The window's end lets admissions through again and restarts it.
  Advance(290);
  // After 290 seconds the clock stands exactly on the window's end, which already counts as over.
  // The counters begin again, so this admission leaves 1/1 and not 1001/1.
  EXPECT_EQ(Admit("198.51.100.12:1", false, "eve").code, "allowed");
  EXPECT_EQ(One("SELECT requests || '/' || attempts FROM login_limits WHERE key='global'"), "1/1");
}

TEST_F(LoginSecurityTest, StoreFailureIsAnErrorAndWritesNothing) {
  // Dropping only this table leaves login_history readable, so the test can still look there for
  // stray rows. It calls admitLogin directly because Admit treats an error as a failed test.
  ASSERT_TRUE(store().Exec("DROP TABLE login_limits"));
  http::Request r = From("198.51.100.13:1");
  EXPECT_FALSE(handler_.admitLogin(r, false, "fay", "", "", ""));
  EXPECT_EQ(Count("SELECT count(*) FROM login_history"), 0);
}

TEST_F(LoginSecurityTest, CleanUpRunsHourly) {
  auto add = [&](int64_t created_at) {
    ASSERT_TRUE(
        store().Exec("INSERT INTO login_history (username, ip, user_agent, outcome, created_at) "
                     "VALUES ('old', '1.2.3.4', '', 'failed', ?)",
                     created_at));
  };
  // 91 days is one day past the retention of 90.
  add(kSecurityClockStart - 91 * 86400);
  // The challenge is stamped with the current second and is removed too, so the cut-off includes
  // that very moment.
  ASSERT_TRUE(
      store().Exec("INSERT INTO login_challenges VALUES ('s', 't', ?)", kSecurityClockStart));
  // No clean-up has completed yet, so the first admission runs one at once.
  Admit("198.51.100.14:1", true, "gus");
  EXPECT_EQ(Count("SELECT count(*) FROM login_history"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM login_challenges"), 0);

  add(kSecurityClockStart - 91 * 86400);
  // At 3599 seconds the new old row survives; one more second reaches 3600 and the next admission
  // removes it.
  Advance(3599);
  Admit("198.51.100.14:1", true, "gus");
  EXPECT_EQ(Count("SELECT count(*) FROM login_history"), 1);
  Advance(1);
  Admit("198.51.100.14:1", true, "gus");
  EXPECT_EQ(Count("SELECT count(*) FROM login_history"), 0);
}

TEST_F(LoginSecurityTest, RecordLoginCutsTheUserAgent) {
  // An IPv4 address mapped into IPv6 is recorded in its plain IPv4 form.
  http::Request r = From("[::ffff:203.0.113.5]:80");
  r.header.Set("User-Agent", std::string(600, 'u'));
  ASSERT_TRUE(handler_.recordLogin(r, "Hal", "failed", std::nullopt));
  EXPECT_EQ(One("SELECT username || ' ' || ip || ' ' || length(user_agent) || ' ' || created_at "
                "FROM login_history"),
            "Hal 203.0.113.5 512 " + std::to_string(kSecurityClockStart));
  // An outcome outside the known set is refused with an error.
  EXPECT_FALSE(handler_.recordLogin(r, "Hal", "bogus", std::nullopt));
}

TEST_F(LoginSecurityTest, ChallengeEndpointRules) {
  struct Case {
    const char* name;
    const char* target;
    const char* content_type;
    std::string body;
    int code;
    std::string error;
  };
  // The media type is matched by case, so capitals are refused. In the blank name the JSON escape
  // becomes a real tab, and trimming leaves nothing. 129 characters is one more than a name may
  // have.
  const Case cases[] = {
      {"plain http", "http://panel.example/x", "application/json", "{\"username\":\"a\"}", 403,
       "same-origin HTTPS JSON required"},
      {"type in capitals", "https://panel.example/x", "Application/JSON", "{\"username\":\"a\"}",
       403, "same-origin HTTPS JSON required"},
      {"body too long", "https://panel.example/x", "application/json",
       "{\"username\":\"" + std::string(2048, 'a') + "\"}", 400, "invalid request body"},
      {"blank name", "https://panel.example/x", "application/json; charset=utf-8",
       "{\"username\":\" \\t\"}", 400, "username is required"},
      {"long name", "https://panel.example/x", "application/json",
       "{\"username\":\"" + std::string(129, 'a') + "\"}", 400, "username is required"},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("POST", c.target, c.body);
    r.header.Set("Content-Type", c.content_type);
    http::ResponseRecorder w;
    handler_.LoginChallenge(w, r);
    EXPECT_EQ(w.code(), c.code) << c.name;
    // Refusals must carry no-store just as answers with a challenge do.
    EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(Json::parse(w.body()).value("error", ""), c.error) << c.name;
  }

  http::Request r = http::NewRequest("POST", "https://panel.example/x", "{\"username\":\" ivy \"}");
  r.header.Set("Content-Type", "application/json");
  http::ResponseRecorder w;
  handler_.LoginChallenge(w, r);
  EXPECT_EQ(w.code(), 200);
  // The name has no attempts behind it, so the answer is "ready" without a token: the browser can
  // log in without solving anything.
  EXPECT_EQ(w.body(),
            "{\"success\":true,\"data\":{\"code\":\"ready\",\"challenge_required\":false,"
            "\"retry_after\":0}}\n");
}

class LoginHistoryTest : public LoginSecurityTest {
 protected:
  // The identity is placed on the request directly, so no session token is needed. The caller is
  // joe with user id 1, whatever the role.
  Json List(std::string_view role, std::string_view query, int* code = nullptr) {
    http::Request r = http::NewRequest("GET", "/api/auth/login-history" + std::string(query));
    auth::SetRequestIdentity(
        r, auth::RequestIdentity{
               .claims = auth::SessionClaims(1, "joe", role, kSecurityClockStart + 100)});
    http::ResponseRecorder w;
    handler_.LoginHistory(w, r);
    if (code != nullptr) *code = w.code();
    return Json::parse(w.body());
  }
  // Rows are added without a user id, so joe finds his own only by name. The tests also count on
  // ids rising from 1 in the order of insertion.
  void Add(std::string_view name, std::string_view outcome, int n,
           int64_t created_at = kSecurityClockStart) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          store().Exec("INSERT INTO login_history (username, ip, user_agent, outcome, created_at) "
                       "VALUES (?, '1.2.3.4', 'ua', ?, ?)",
                       name, outcome, created_at));
    }
  }
};

TEST_F(LoginHistoryTest, ScopeFiltersAndPolicy) {
  Add("joe", "success", 1);
  Add("kim", "failed", 1);
  // Nothing here runs a clean-up, so this row stays in the table; the lists must leave it out by
  // its age.
  Add("joe", "failed", 1, kSecurityClockStart - 91 * 86400);

  // A plain user asking for every row is not refused but quietly given only his own.
  Json user = List("user", "?scope=all")["data"];
  EXPECT_EQ(user["scope"], "self");
  EXPECT_EQ(user["can_view_all"], false);
  ASSERT_EQ(user["items"].size(), 1u);
  EXPECT_EQ(user["items"][0].dump(),
            "{\"id\":1,\"username\":\"joe\",\"ip\":\"1.2.3.4\",\"user_agent\":\"ua\","
            "\"outcome\":\"success\",\"created_at\":" +
                std::to_string(kSecurityClockStart) + "}");
  EXPECT_EQ(user["policy"].dump(),
            "{\"account_attempt_limit\":20,\"challenge_after\":5,\"cooldown_seconds\":900,"
            "\"ip_attempt_limit\":10,\"retention_days\":90,\"window_seconds\":300}");

  Json admin = List("admin", "?scope=all&outcome=failed")["data"];
  EXPECT_EQ(admin["scope"], "all");
  EXPECT_EQ(admin["can_view_all"], true);
  ASSERT_EQ(admin["items"].size(), 1u);
  EXPECT_EQ(admin["items"][0]["username"], "kim");

  // The scope is matched by case too, and an unknown value falls back to the caller's own rows
  // even for an administrator.
  EXPECT_EQ(List("admin", "?scope=ALL")["data"]["scope"], "self");
  int code = 0;
  EXPECT_EQ(List("user", "?outcome=bogus", &code)["error"], "invalid outcome");
  EXPECT_EQ(code, 400);
  // No matches give an empty array, not null.
  EXPECT_EQ(List("user", "?outcome=blocked")["data"]["items"], Json::array());

  http::Request anonymous = http::NewRequest("GET", "/api/auth/login-history");
  http::ResponseRecorder w;
  handler_.LoginHistory(w, anonymous);
  EXPECT_EQ(w.code(), 401);
}

TEST_F(LoginHistoryTest, PagesOfFifty) {
  Add("joe", "failed", 50);
  // Exactly 50 rows fill one page with nothing behind it, so next_before is 0, the sign for the
  // last page.
  EXPECT_EQ(List("user", "")["data"]["next_before"], 0);
  Add("joe", "failed", 1);
  Json first = List("user", "")["data"];
  ASSERT_EQ(first["items"].size(), 50u);
  EXPECT_EQ(first["items"][0]["id"], 51);
  // With 51 rows the first page holds ids 51 down to 2. next_before is the last id shown and
  // `before` excludes it, so the second page starts at 1 with no row repeated or skipped.
  EXPECT_EQ(first["next_before"], 2);
  Json second = List("user", "?before=2")["data"];
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["id"], 1);
  EXPECT_EQ(second["next_before"], 0);
}

}  // namespace
}  // namespace yolvanex::handlers
