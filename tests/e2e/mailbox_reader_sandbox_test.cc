// The mailbox reader's login and sessions, and the administrator's mail
// view, through the running daemon over HTTPS with signed-in panel sessions,
// on a host of its own inside the host-path sandbox with the host's real
// Postfix and Dovecot.

#include <gmock/gmock.h>
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "auth/token.h"
#include "handlers/login_proof_test_support.h"
#include "support/mail_daemon_fixture.h"

namespace yolvanex::cmd {
namespace {

using db::testing::One;
using nlohmann::json;
using testing::Browser;
using ::testing::HasSubstr;
using ::testing::Not;

// The blanks and capitals around the address are deliberate: each login with this body also shows
// that the address is trimmed and compared without case.
constexpr std::string_view kLogin =
    R"({"email":" INFO@example.com ","password":"correct horse battery"})";

// The tests start the daemon themselves, then mostly call AddMailboxes. Attempts are counted in
// the panel's system store, while mailboxes and reader sessions are in the mail store, so the
// tests look into both beside the HTTP answers.
class MailboxReaderTest : public testing::MailDaemonTest {
 protected:
  // Each phase logs in a few times; the panel's login protection would ask
  // a test client for proofs of work after five attempts from one address.
  void ForgetLoginAttempts() { ASSERT_TRUE(System().Exec("DELETE FROM login_limits")); }
  // The same for the client's address alone, so that only the mailbox
  // account's own count of attempts goes on.
  void ForgetTheAddress() {
    // Keys of client addresses begin with "ip:"; whatever else is in the table, such as the
    // mailbox account's count, stays.
    ASSERT_TRUE(System().Exec("DELETE FROM login_limits WHERE key LIKE 'ip:%'"));
  }

  // The cookie is always the one named for mailbox 1, however `mid` spells the mailbox in the
  // path. `mid` is put in as it stands, so the caller has to percent-encode it.
  http::testing::Response Session(const Browser& b, const std::string& token,
                                  std::string_view mid = "1") {
    return Call("GET", "/api/mailbox/" + std::string(mid) + "/session", b, "",
                "__Host-yolvanex_mailbox_1=" + token);
  }
  // A body that is no JSON object is returned whole, so that a failed comparison shows what really
  // came.
  std::string Error(const http::testing::Response& answer) {
    json envelope = json::parse(answer.body, nullptr, false);
    return envelope.is_object() ? envelope.value("error", "") : answer.body;
  }
  // The order matters: "info" becomes mailbox 1 and "sales" mailbox 2, and the tests use these ids
  // in paths, cookies and SQL.
  void AddMailboxes() {
    Expect(bob_, "POST", "/api/domains/1/mailboxes",
           R"({"local_part":"info","display_name":"Info desk","password":"correct horse battery",)"
           R"("quota_mb":50,"active":true})",
           200);
    Expect(bob_, "POST", "/api/domains/1/mailboxes",
           R"({"local_part":"sales","password":"another horse battery","quota_mb":5,)"
           R"("active":true})",
           200);
  }
};

// Follows one reader session through its life: opened by a login, found by id and by address,
// ended by a change of the mailbox, tied to its panel session, and closed by a logout.
TEST_F(MailboxReaderTest, ASecondLoginOpensOneMailboxForOnePanelSession) {
  Start();
  AddMailboxes();
  auto login = Call("POST", "/api/mailbox/1/login", bob_, kLogin);
  ASSERT_EQ(login.status, 200) << login.body;
  // The whole text is compared, with its key order and closing line end, so an added field such as
  // a password hash would fail here. The address comes back trimmed and in lower case.
  EXPECT_EQ(
      login.body,
      R"({"success":true,"data":{"id":1,"email":"info@example.com","display_name":"Info desk",)"
      R"("quota_mb":50,"active":true,"revision":0,"used_bytes":0,"messages":0,"unread":0}})"
      "\n");
  EXPECT_EQ(login.Header("cache-control"), "no-store");
  std::string token;
  // The token is 64 hex digits, 32 bytes, and lives 28800 seconds, which is 8 hours. The pattern
  // also captures it for the requests that follow.
  EXPECT_TRUE(
      RE2::FullMatch(login.Header("set-cookie"),
                     "__Host-yolvanex_mailbox_1=([0-9a-f]{64}); Path=/; Expires=[A-Z][a-z]{2}, "
                     "\\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT; Max-Age=28800; "
                     "HttpOnly; Secure; SameSite=Strict",
                     &token))
      << login.Header("set-cookie");
  // The store keeps only the hash. The count below asks for the token as it was sent and must find
  // nothing, so a copy of the table gives no usable cookie.
  EXPECT_EQ(One(Mail(), "SELECT token_hash FROM mailbox_reader_sessions"),
            auth::SessionHash(token));
  EXPECT_EQ(One(Mail(),
                "SELECT COUNT(*) FROM mailbox_reader_sessions WHERE token_hash = '" + token + "'"),
            "0");
  auto session = Session(bob_, token);
  EXPECT_EQ(session.status, 200) << session.body;
  // The path takes the mailbox's address in place of its id, with "@" as %40 and in any case, and
  // must lead to the very same answer.
  auto by_address = Session(bob_, token, "INFO%40example.com");
  EXPECT_EQ(by_address.status, 200) << by_address.body;
  EXPECT_EQ(by_address.body, session.body);

  // A change of the mailbox ends its sessions, and the cookie goes.
  Expect(bob_, "PUT", "/api/domains/1/mailboxes/1",
         R"({"local_part":"info","display_name":"Front desk","quota_mb":50,"active":true,)"
         R"("revision":0})",
         200);
  // The token and the panel session are the ones that worked a moment ago; only the mailbox has
  // changed in between.
  auto changed = Session(bob_, token);
  EXPECT_EQ(changed.status, 401);
  EXPECT_EQ(Error(changed),
            "Mailbox session expired or revoked. Enter the email and password again.");
  // An empty value with Max-Age=0 and a date long past makes the browser drop the cookie at once.
  EXPECT_THAT(changed.Header("set-cookie"),
              HasSubstr("__Host-yolvanex_mailbox_1=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 "
                        "GMT; Max-Age=0"));

  // So does a new panel login: the reader session belonged to the old one.
  token = ReaderLogIn(bob_, kLogin);
  // A second panel session for the same user, id 2. Sending the reader token with it shows that
  // the reader session is bound to the panel session and not just to the user.
  Browser again = testing::SignedInBrowser(System(), port_, "2", 'd');
  EXPECT_EQ(Error(Session(again, token)),
            "Mailbox session expired or revoked. Enter the email and password again.");
  // The refused try from the other browser has not ended the reader session: together with its own
  // panel session it still works.
  EXPECT_EQ(Session(bob_, token).status, 200);

  // Logging out needs no valid session and may be repeated.
  for (int i = 0; i < 2; ++i) {
    // The second round sends a token the first has already ended and must get the same answer.
    auto out =
        Call("POST", "/api/mailbox/1/logout", bob_, "", "__Host-yolvanex_mailbox_1=" + token);
    EXPECT_EQ(out.body, R"({"success":true,"data":{"locked":true}})"
                        "\n");
  }
  // The browser still sends the old cookie here, so it is the session in the store that the logout
  // ended, not just the cookie.
  EXPECT_EQ(Session(bob_, token).status, 401);
  EXPECT_EQ(Error(Session(bob_, token, "nobody%40x.test")), "mailbox unavailable");
  // A bad escape in the path is refused by the server before any route.
  EXPECT_EQ(Session(bob_, token, "%zz").status, 400);
  // Bob gets 401 for this ended token but alice 404: for a user who may not see the mailbox, its
  // existence is not admitted.
  EXPECT_EQ(Session(alice_, token).status, 404);
}

// Each row breaks a login in one way and must give the same status, text and missing cookie, so
// the answer does not tell which part was wrong. The history must gain exactly one failed entry
// for each.
TEST_F(MailboxReaderTest, EveryRefusedLoginAnswersAlikeAndIsRecorded) {
  Start();
  AddMailboxes();
  // The SQL is run in the mail store before and after the attempt, and an empty string means
  // nothing to run. "web:suspend" is no SQL but a mark for the change that has to be made in the
  // web store.
  struct Refusal {
    std::string what;
    const Browser* who;
    std::string email, password;
    std::string before_sql, after_sql;
  };
  // The second row has valid credentials, but for mailbox 2 while the path names mailbox 1. In the
  // last, the doubled backslash sends a JSON escape, so the daemon decodes the right password
  // followed by a NUL and "x"; code that stopped at the NUL would let it in.
  const Refusal refusals[] = {
      {"wrong password", &bob_, "info@example.com", "correct horse battery!", "", ""},
      {"another mailbox's address", &bob_, "sales@example.com", "another horse battery", "", ""},
      {"another user", &alice_, "info@example.com", "correct horse battery", "", ""},
      {"inactive", &bob_, "info@example.com", "correct horse battery",
       "UPDATE mailboxes SET active = 0 WHERE id = 1",
       "UPDATE mailboxes SET active = 1 WHERE id = 1"},
      {"suspended website", &bob_, "info@example.com", "correct horse battery", "web:suspend", ""},
      {"password with NUL", &bob_, "info@example.com", "correct horse battery\\u0000x", "", ""},
  };
  for (const Refusal& c : refusals) {
    // Without this the rows would add up to enough attempts for the login protection to step in,
    // and its answer would replace the 401.
    ForgetLoginAttempts();
    if (c.before_sql == "web:suspend") {
      ASSERT_TRUE(Web().Exec("UPDATE domains SET status = 'suspended'"));
    } else if (!c.before_sql.empty()) {
      ASSERT_TRUE(Mail().Exec(c.before_sql));
    }
    const std::string failed_before =
        One(System(),
            "SELECT COUNT(*) FROM login_history WHERE outcome = 'failed' AND username = "
            "'mailbox:1:" +
                c.email + "'");
    // The body is put together as text, so the table's values have to be valid inside a JSON
    // string already.
    auto answer = Call("POST", "/api/mailbox/1/login", *c.who,
                       R"({"email":")" + c.email + R"(","password":")" + c.password + "\"}");
    EXPECT_EQ(answer.status, 401) << c.what << ": " << answer.body;
    EXPECT_EQ(Error(answer), "Invalid mailbox credentials or access unavailable") << c.what;
    EXPECT_EQ(answer.Header("set-cookie"), "") << c.what;
    EXPECT_EQ(One(System(),
                  "SELECT COUNT(*) FROM login_history WHERE outcome = 'failed' AND "
                  "username = 'mailbox:1:" +
                      c.email + "'"),
              std::to_string(std::stoi(failed_before) + 1))
        << c.what;
    // Checked while the website is still suspended: the session route is closed as well, whatever
    // the token. The status is then put back, or the next row would be refused for the wrong
    // reason.
    if (c.before_sql == "web:suspend") {
      EXPECT_EQ(Error(Session(bob_, std::string(64, 'e'))), "mailbox unavailable");
      ASSERT_TRUE(Web().Exec("UPDATE domains SET status = 'active'"));
    } else if (!c.after_sql.empty()) {
      ASSERT_TRUE(Mail().Exec(c.after_sql));
    }
  }
  // None of the refusals left a session behind.
  EXPECT_EQ(One(Mail(), "SELECT COUNT(*) FROM mailbox_reader_sessions"), "0");
}

TEST_F(MailboxReaderTest, TheAdministratorsMailViewOnlyReads) {
  Start();
  // Makes domains 1 to 60, d01.test to d60.test, in one statement. Sixty is more than the default
  // page of 50, so the paging below has something to cut off.
  ASSERT_TRUE(Mail().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
      "INSERT INTO mail_domains (id, domain, user_id, created_at) SELECT i, printf('d%02d.test', "
      "i), 2, '2026-03-04 05:06:07' FROM n"));
  // The hash contains the word "secret" so that a leak of the column into an answer can be found
  // by a plain text search.
  ASSERT_TRUE(Mail().Exec(
      "INSERT INTO mailboxes (id, mail_domain_id, email, password_hash, quota_mb, created_at) "
      "VALUES (1, 1, 'a@d01.test', '$2a$10$secret', 7, '2026-03-04 05:06:07')"));
  ASSERT_TRUE(Mail().Exec(
      "INSERT INTO mail_aliases (id, mail_domain_id, source, destination, created_at) VALUES (1, "
      "1, 'x@d01.test', 'a@d01.test', '2026-03-04 05:06:07')"));
  const std::string gone =
      "Legacy mail metadata changes are disabled. Manage real mailboxes from the website Emails "
      "tab.";
  // The last path is no known route, yet it must answer like the others: the refusal covers
  // everything below /api/mail.
  for (std::string_view path :
       {"/api/mail/domains", "/api/mail/domains/1/mailboxes", "/api/mail/x"}) {
    // The three callers show the order of the checks: 401 without a session, 403 without the
    // administrator's role, and only then the 410 that says changes are disabled.
    for (std::string_view method : {"POST", "PUT", "DELETE"}) {
      auto as_admin = Call(method, path, admin_, "{}");
      EXPECT_EQ(as_admin.status, 410) << method << " " << path;
      EXPECT_EQ(Error(as_admin), gone) << method << " " << path;
      auto as_bob = Call(method, path, bob_, "{}");
      EXPECT_EQ(as_bob.status, 403) << method << " " << path;
      EXPECT_EQ(Error(as_bob), "admin required");
      EXPECT_EQ(Call(method, path, Browser{}, "{}").status, 401) << method << " " << path;
    }
  }
  EXPECT_EQ(One(Mail(), "SELECT COUNT(*) FROM mail_domains"), "60");

  auto list = [&](std::string_view query) {
    return Expect(admin_, "GET", "/api/mail/domains" + std::string(query), "", 200)["data"];
  };
  EXPECT_EQ(list("?limit=0").dump(), R"({"items":[],"total":0})");
  // The total is the number of items on this page and not in the table: 50 here, 60 with a limit
  // of 100, and 0 with a limit of 0. A negative or unreadable limit falls back to 50.
  EXPECT_EQ(list("?limit=-1")["total"], 50);
  EXPECT_EQ(list("?limit=abc")["items"].size(), 50u);
  EXPECT_EQ(list("?limit=100")["total"], 60);
  // The row at offset 59 of 60 is the one with id 1, so the highest ids come first. Parsing and
  // dumping the expected text gives it the same key order as the answer. The stored time comes
  // back with "T" and "Z".
  EXPECT_EQ(
      list("?limit=1&offset=59")["items"][0].dump(),
      json::parse(R"({"id":1,"domain":"d01.test","user_id":2,"created_at":"2026-03-04T05:06:07Z"})")
          .dump());
  // An unreadable id is an error for a single domain, but the list of its mailboxes further down
  // is just empty, with status 200.
  EXPECT_EQ(Expect(admin_, "GET", "/api/mail/domains/abc", "", 400)["error"], "invalid id");
  EXPECT_EQ(Expect(admin_, "GET", "/api/mail/domains/99", "", 404)["error"], "not found");
  EXPECT_EQ(Expect(admin_, "GET", "/api/mail/domains/1", "", 200)["data"]["created_at"],
            "2026-03-04T05:06:07Z");
  EXPECT_EQ(Expect(admin_, "GET", "/api/mail/domains/abc/mailboxes", "", 200)["data"].dump(),
            R"({"items":[],"total":0})");
  // Uses Call to keep the raw body, which is searched below for the hash and for any field named
  // after the password.
  auto mailboxes = Call("GET", "/api/mail/domains/1/mailboxes", admin_);
  EXPECT_EQ(json::parse(mailboxes.body, nullptr, false)["data"].dump(),
            json::parse(R"({"items":[{"id":1,"mail_domain_id":1,"email":"a@d01.test","quota_mb":7,)"
                        R"("created_at":"2026-03-04T05:06:07Z"}],"total":1})")
                .dump());
  EXPECT_THAT(mailboxes.body, Not(HasSubstr("secret")));
  EXPECT_THAT(mailboxes.body, Not(HasSubstr("password")));
  EXPECT_EQ(Expect(admin_, "GET", "/api/mail/domains/1/aliases", "",
                   200)["data"]["items"][0]["destination"],
            "a@d01.test");
}

// The mailbox's id in any spelling the id parser reads ("01", "+1") is the
// one account of login protection: once wrong passwords have locked it, the
// right password is refused in each spelling as in "1", and no reader
// session is opened.
TEST_F(MailboxReaderTest, TheLockOfAMailboxHoldsForEverySpellingOfItsId) {
  // The account is first locked with 20 wrong passwords under the spelling "1"; then the right
  // password is tried under each spelling. A count kept by the text of the path would start afresh
  // at "01" and let it in.
  Start();
  AddMailboxes();
  const std::string wrong = R"({"email":"info@example.com","password":"wrong horse battery"})";
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Every request comes from the same client, so without this the address would be locked as
    // well, and the test could not tell which of the two limits had refused.
    ForgetTheAddress();
    // From the fifth attempt on the account asks for the browser's proof.
    auto ready = Call("POST", "/api/mailbox/1/login-challenge", bob_, wrong);
    ASSERT_EQ(ready.status, 200) << attempt << ": " << ready.body;
    json body = json::parse(wrong);
    const json data = json::parse(ready.body)["data"];
    // With the proof solved and sent along, the attempt reaches the password check and fails there
    // with 401. Without it the later attempts would be turned away earlier.
    if (data.value("challenge_required", false)) {
      body["challenge_token"] = data["token"];
      body["challenge_nonce"] =
          handlers::testing::SolveLoginProof(data["token"].get<std::string>());
    }
    auto failed = Call("POST", "/api/mailbox/1/login", bob_, body.dump());
    ASSERT_EQ(failed.status, 401) << attempt << ": " << failed.body;
  }

  // The password is right from here on, so a 429 can come only from the lock. The address's count
  // is cleared before each try for the same reason.
  for (std::string_view mid : {"1", "01", "001", "+1"}) {
    ForgetTheAddress();
    auto refused = Call("POST", "/api/mailbox/" + std::string(mid) + "/login", bob_, kLogin);
    EXPECT_EQ(refused.status, 429) << mid << ": " << refused.body;
    EXPECT_EQ(Error(refused), "Too many login attempts. Please wait before trying again.") << mid;
    const json data = json::parse(refused.body, nullptr, false)["data"];
    // The code and the Retry-After header tell this refusal from a demand for a proof of work.
    EXPECT_EQ(data.value("code", ""), "rate_limited") << mid << ": " << refused.body;
    EXPECT_NE(refused.Header("retry-after"), "") << mid;
    EXPECT_EQ(refused.Header("set-cookie"), "") << mid;
  }
  EXPECT_EQ(One(Mail(), "SELECT COUNT(*) FROM mailbox_reader_sessions"), "0");
  // Each refusal was counted for the one account.
  EXPECT_EQ(One(System(),
                "SELECT COUNT(*) || ' ' || group_concat(DISTINCT username) FROM login_history "
                "WHERE outcome = 'blocked'"),
            "4 mailbox:1:info@example.com");
}

// Beside another panel every mailbox reader route is refused before it runs.
TEST_F(MailboxReaderTest, BesideAnotherPanelTheReaderIsClosed) {
  // Neither a mailbox nor a reader session is made in this test. The handlers would answer that
  // with other errors, so the same 409 on each route shows that they are not reached.
  Start("PLESK");
  // Only the first entry has to name std::pair; the braces after it take their type from it. The
  // list covers reading, sending and the session routes alike.
  for (auto [method, route] : {std::pair{"POST", "login"},
                               {"POST", "login-challenge"},
                               {"GET", "session"},
                               {"POST", "logout"},
                               {"GET", "messages"},
                               {"GET", "message"},
                               {"GET", "templates"},
                               {"POST", "send"}}) {
    auto answer = Call(method, "/api/mailbox/1/" + std::string(route), bob_, "{}");
    EXPECT_EQ(answer.status, 409) << route;
    // The text must match exactly and has no line end, unlike the bodies of the login and logout
    // answers above.
    EXPECT_EQ(answer.body,
              R"({"success":false,"error":"Read-only coexistence: the existing panel still owns )"
              R"(host services. Native changes and component installation are blocked."})")
        << route;
  }
}

}  // namespace
}  // namespace yolvanex::cmd
