// The handler objects the daemon builds for the subsystems beside its core:
// the middleware they already provide, the installer's once-only recovery
// and the answer of endpoints that this build does not have yet.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "auth/identity.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/databases/handlers.h"
#include "handlers/installer/handlers.h"
#include "handlers/mail/handlers.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

// The body is compared as a whole, so member order and the closing newline are part of what
// clients get.
TEST(NotImplementedTest, AnswersTheFailureEnvelope) {
  MailHandler mail;
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/mail/domains");
  mail.CreateDomain(w, r);
  EXPECT_EQ(w.code(), 501);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"success\":false,\"error\":\"not implemented\"}\n");
}

class MailboxAddressRouteTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    MigratedStoresTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; going on could use
    // stores_ before it is set.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mail_domains(id, domain, user_id) VALUES (1, 'example.test', 1)"));
    ASSERT_TRUE(
        stores_->Mail().Exec("INSERT INTO mailboxes(id, mail_domain_id, email, password_hash) "
                             "VALUES (42, 1, 'info@example.test', 'x')"));
    mail_.MailDB = &stores_->Mail();
  }

  // Runs the route with `mid`; the status and the mid the next handler saw.
  std::pair<int, std::string> Route(const MailHandler& h, const std::string& mid) {
    // Stays in place when the middleware answers by itself, which tells a refusal apart from a
    // request passed on.
    std::string seen = "(not reached)";
    auto handler = h.MailboxAddressRoute([&](http::ResponseWriter& w, http::Request& r) {
      seen = r.PathValue("mid");
      w.WriteHeader(204);
    });
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/api/mailbox/x/session");
    r.SetPathValue("mid", mid);
    handler(w, r);
    last_body_ = w.body();
    return {w.code(), seen};
  }

  MailHandler mail_;
  std::string last_body_;
};

TEST_F(MailboxAddressRouteTest, RewritesAddressesToNumbers) {
  using Want = std::pair<int, std::string>;
  EXPECT_EQ(Route(mail_, "42"), (Want{204, "42"}));
  EXPECT_EQ(Route(mail_, "Info%40Example.TEST"), (Want{204, "42"}));
  EXPECT_EQ(Route(mail_, "info@example.test"), (Want{204, "42"}));
  EXPECT_EQ(Route(mail_, "nobody@example.test"), (Want{404, "(not reached)"}));
  EXPECT_EQ(last_body_, "{\"success\":false,\"error\":\"mailbox unavailable\"}\n");
  // %zz is no valid percent escape; the answer is the same 404 as for an unknown address.
  EXPECT_EQ(Route(mail_, "bad%zz"), (Want{404, "(not reached)"}));

  MailHandler without_store;
  EXPECT_EQ(Route(without_store, "a@b.test"), (Want{503, "(not reached)"}));
  EXPECT_EQ(Route(without_store, "7"), (Want{204, "7"})) << "a number needs no store";

  // Closed last, because the lookups above need the store. A failed lookup answers 503, so it is
  // not mistaken for a mailbox that does not exist (404).
  ASSERT_TRUE(stores_->Mail().Close());
  EXPECT_EQ(Route(mail_, "info@example.test"), (Want{503, "(not reached)"}));
  EXPECT_EQ(last_body_, "{\"success\":false,\"error\":\"mail database unavailable\"}\n");
}

TEST(InstallerHandlerTest, RecoveryRunsOnceAndTheHeartbeatStops) {
  InstallerHandler h;
  h.ShutdownHeartbeat();  // nothing started: nothing to wait for
  EXPECT_FALSE(h.Identity());

  std::vector<std::thread> callers;
  // Four callers race for the one recovery; Identity is read after the joins, once the four calls
  // have returned.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { h.BootRecoveryOrResume(); });
  for (auto& t : callers) t.join();
  auto first = h.Identity();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, ::getpid());
  EXPECT_FALSE(first->hostname.empty());

  h.BootRecoveryOrResume();
  // A second recovery would take a new monotonic start time, so equal values show that the first
  // identity was kept.
  EXPECT_EQ(h.Identity()->started_at.mono_ns, first->started_at.mono_ns) << "once per process";
  h.ShutdownHeartbeat();
  h.ShutdownHeartbeat();
}

TEST(DatabaseHandlerTest, ServerAdministratorsOnly) {
  DatabaseHandler h;
  // The inner handler answers 204, so that code means the guard let the request through.
  auto guarded =
      h.ServerAdminRequired([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  struct Case {
    std::optional<std::pair<std::string, std::string>> who;  // user name, role
    int code;
  };
  const Case cases[] = {
      {std::pair{"alice", "admin"}, 204},
      {std::pair{"yol_spark", "user"}, 204},  // the default administrator by name
      {std::pair{"bob", "user"}, 403},
      {std::pair{"carol", "reseller"}, 403},
      {std::nullopt, 403},  // no session looked at this request
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/api/databases/1/server");
    // Without a user the request goes in with no identity set, and the guard refuses it with the
    // same 403 as a wrong role.
    if (c.who) {
      auth::SetRequestIdentity(
          r, {.claims = auth::SessionClaims(3, c.who->first, c.who->second, 4102444800)});
    }
    guarded(w, r);
    EXPECT_EQ(w.code(), c.code) << (c.who ? c.who->first : "anonymous");
    if (c.code == 403) {
      EXPECT_EQ(w.body(), "{\"success\":false,\"error\":\"server administrator required\"}\n");
    }
  }
}

TEST(DatabaseHandlerTest, OneLockPerInstance) {
  DatabaseHandler h;
  // Holding the first guard in a variable would block the next line on the same mutex. The
  // temporaries unlock at the semicolon, and just the addresses are compared.
  std::mutex* first = h.lock(1).mutex();  // each guard ends with its statement
  std::mutex* again = h.lock(1).mutex();
  std::mutex* other = h.lock(2).mutex();
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

}  // namespace
}  // namespace yolvanex::handlers
