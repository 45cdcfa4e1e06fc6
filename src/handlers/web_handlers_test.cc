// The website handler's pieces that start-up and the route table rely on,
// over real, migrated stores: the per-website access check, the recovery of
// certificate jobs and the owner list.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/identity.h"
#include "core/clock.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/auth_handlers.h"
#include "handlers/bundle.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/databases/handlers.h"
#include "handlers/dns/handlers.h"
#include "handlers/files/handlers.h"
#include "handlers/installer/handlers.h"
#include "handlers/mail/handlers.h"
#include "handlers/system/handlers.h"
#include "handlers/websites/handlers.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;

// Gives each test its own migrated System and Web stores and a handler wired to them. Members are
// destroyed in reverse order, so the handler goes before the stores it points into, and the stores
// before their directory.
class WebHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in the helper ends SetUp here, before the empty optional could be
    // dereferenced below.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(dir_.path(), stores_));
    web_.SystemDB = &stores_->System();
    web_.WebDB = &stores_->Web();
    web_.clock = &clock_;
  }

  db::DB& Web() { return stores_->Web(); }
  db::DB& System() { return stores_->System(); }

  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
  // The clock stands still, so the times that recovery writes can be compared as exact text.
  core::FakeClock clock_{core::Time::FromUnix(1'800'000'000)};  // 2027-01-15T08:00:00Z
  WebHandler web_;
};

// Who makes the request. Without a user_id no identity is set on it at all, so the role given
// beside it never reaches the handler.
struct SiteCaller {
  std::optional<int64_t> user_id;
  std::string role;
};

// Website 12 is example.com and belongs to user 7; website 13 has the domain 14 and belongs to
// user 8. The guard must find a website by number or by domain and hand its number on in the path,
// so example.com arrives as 12.
TEST_F(WebHandlerTest, RequireDomainAccessAdmitsAdministratorsAndOwnersByNumberOrDomain) {
  ASSERT_TRUE(
      Web().Exec("INSERT INTO domains (id, domain, document_root, user_id) VALUES "
                 "(12, 'example.com', '/srv/a', 7), (13, '14', '/srv/b', 8)"));
  struct Case {
    std::string id;
    SiteCaller caller;
    int code;
    std::string seen;  // the {id} the handler read
  };
  const SiteCaller admin{1, "admin"}, owner{7, "user"}, stranger{8, "user"};
  // Only the exact spelling counts: 012, +12 and the upper-case domain find nothing, even for an
  // administrator. No website has the number 14, so that text is found as a domain and resolves to
  // 13.
  const Case cases[] = {
      {"12", admin, 204, "12"},          {"example.com", admin, 204, "12"},
      {"example.com", owner, 204, "12"}, {"12", owner, 204, "12"},
      {"12", stranger, 404, ""},         {"12", SiteCaller{std::nullopt, "admin"}, 404, ""},
      {"EXAMPLE.COM", admin, 404, ""},   {"012", admin, 404, ""},
      {"+12", admin, 404, ""},           {"99", admin, 404, ""},
      {"14", stranger, 204, "13"},  // a domain that looks like a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " as " + c.caller.role);
    // Stays empty unless the inner handler runs, so an empty value in a refused case proves that
    // the guard stopped the request.
    std::string seen;
    auto guarded = web_.RequireDomainAccess([&](http::ResponseWriter& w, http::Request& r) {
      seen = r.PathValue("id");
      w.WriteHeader(204);
    });
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/api/domains/x");
    r.SetPathValue("id", c.id);
    if (c.caller.user_id) {
      auth::SetRequestIdentity(
          r, {.claims = auth::SessionClaims(*c.caller.user_id, "u", c.caller.role, 2'000'000'000)});
    }
    guarded(w, r);
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(seen, c.seen);
    // A stranger and a caller without an identity get the same body as a website that does not
    // exist, so the answer does not tell them that it does.
    if (c.code == 404) {
      EXPECT_EQ(w.body(), "{\"success\":false,\"error\":\"website not found\"}\n");
    }
  }
}

// Jobs 1 and 3 are still running and have no end time; job 2 is finished and must come through
// unchanged.
TEST_F(WebHandlerTest, RecoverSSLJobsFailsTheJobsLeftRunning) {
  ASSERT_TRUE(Web().Exec(
      "INSERT INTO ssl_jobs (id, domain_id, status, error, started_at, finished_at) VALUES "
      "(1, 12, 'running', '', '2027-01-15T07:00:00Z', NULL), "
      "(2, 13, 'completed', '', '2027-01-15T07:00:00Z', '2027-01-15T07:01:00Z'), "
      "(3, 14, 'running', '', '2027-01-15T07:30:00Z', NULL)"));
  ASSERT_TRUE(web_.RecoverSSLJobs());

  auto jobs = Web().Query("SELECT id, status, error, finished_at FROM ssl_jobs ORDER BY id");
  ASSERT_TRUE(jobs);
  std::string got;
  while (jobs->Next()) {
    // The brackets make an empty error visible, as in the line of job 2.
    got += std::string(jobs->Text(0)) + " " + std::string(jobs->Text(1)) + " [" +
           std::string(jobs->Text(2)) + "] " + std::string(jobs->Text(3)) + "\n";
  }
  // Both interrupted jobs end at the fake clock's time, 08:00, whatever their start, while job 2
  // keeps its own 07:01.
  EXPECT_EQ(got,
            "1 failed [Panel restarted during certificate operation] 2027-01-15T08:00:00Z\n"
            "2 completed [] 2027-01-15T07:01:00Z\n"
            "3 failed [Panel restarted during certificate operation] 2027-01-15T08:00:00Z\n");
  // Each failed job gets exactly one log row at level error. The inner query sorts by job so that
  // the joined text compares in a fixed order.
  EXPECT_EQ(One(Web(),
                "SELECT group_concat(job_id || ' ' || level || ' ' || message || ' ' || "
                "created_at, '|') FROM (SELECT * FROM ssl_job_logs ORDER BY job_id)"),
            "1 error Panel restarted during certificate operation. Check certificate status "
            "before retrying. 2027-01-15T08:00:00Z|"
            "3 error Panel restarted during certificate operation. Check certificate status "
            "before retrying. 2027-01-15T08:00:00Z");

  // Nothing is left running, so a second start changes nothing.
  ASSERT_TRUE(web_.RecoverSSLJobs());
  // Still the two rows of the first recovery; a repeated run must not log the same jobs again.
  EXPECT_EQ(One(Web(), "SELECT COUNT(*) FROM ssl_job_logs"), "2");

  // Closing the stores makes the next recovery fail, which has to reach the caller as a false
  // result.
  ASSERT_TRUE(stores_->Close());
  EXPECT_FALSE(web_.RecoverSSLJobs()) << "a store that cannot be written fails the start";
}

TEST_F(WebHandlerTest, ListSystemOwnersShowsAdministratorsEveryOwnerAndUsersTheirOwn) {
  // Three panel accounts, two of them with NULL names and emails, which must be left out of the
  // answer rather than sent as null or empty.
  ASSERT_TRUE(
      System().Exec("INSERT INTO users (id, username, first_name, email, password_hash, role) "
                    "VALUES (1, 'yol_spark', NULL, NULL, 'x', 'admin'), "
                    "(7, 'ann', 'Ann', 'ann@example.com', 'x', 'user'), "
                    "(8, 'bob', NULL, NULL, 'x', 'user')"));
  // Users 1, 7 and 9 have a hosting account and user 8 has none. User 9 in turn is missing from
  // the panel accounts, so each side has one gap.
  ASSERT_TRUE(
      Web().Exec("INSERT INTO hosting_accounts (user_id, owner_username) VALUES "
                 "(1, 'white_plum'), (7, 'brisk_otter'), (9, 'calm_fox')"));
  // calm_fox's panel account is gone; bob's owner row has lost its account.
  ASSERT_TRUE(Web().Exec(
      "INSERT INTO system_owners (id, username, home_dir, user_id, created_at, updated_at) VALUES "
      "(1, 'white_plum', '/home/white_plum', 1, '2027-01-01 00:00:00', '2027-01-01 00:00:00'), "
      "(2, 'brisk_otter', '/home/brisk_otter', 7, '2027-01-03 00:00:00', "
      "'2027-01-04 00:00:00'), "
      "(3, 'keen_fox', '/home/keen_fox', 8, '2027-01-05 00:00:00', '2027-01-05 00:00:00'), "
      "(4, 'calm_fox', '/home/calm_fox', 9, '2027-01-02 00:00:00', '2027-01-02 00:00:00')"));
  // Requests the list as the given caller and returns the body. The 200 is expected of every
  // caller, also of one without an identity.
  auto list = [&](std::optional<int64_t> id, std::string role) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/api/owners");
    if (id) {
      auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(*id, "u", role, 2'000'000'000)});
    }
    web_.ListSystemOwners(w, r);
    EXPECT_EQ(w.code(), 200);
    return w.body();
  };
  // The stored times have a space and no zone; they go out in RFC 3339 form with a Z.
  const std::string ann =
      R"({"id":2,"username":"brisk_otter","panel_username":"ann","first_name":"Ann",)"
      R"("email":"ann@example.com","home_dir":"/home/brisk_otter","user_id":7,)"
      R"("created_at":"2027-01-03T00:00:00Z","updated_at":"2027-01-04T00:00:00Z"})";
  const std::string admin =
      R"({"id":1,"username":"white_plum","panel_username":"yol_spark",)"
      R"("home_dir":"/home/white_plum","user_id":1,)"
      R"("created_at":"2027-01-01T00:00:00Z","updated_at":"2027-01-01T00:00:00Z"})";
  // Has no panel_username, first_name or email, because no panel account 9 exists to supply them.
  const std::string orphan =
      R"({"id":4,"username":"calm_fox","home_dir":"/home/calm_fox","user_id":9,)"
      R"("created_at":"2027-01-02T00:00:00Z","updated_at":"2027-01-02T00:00:00Z"})";
  // Three of the four owner rows are listed. keen_fox is missing even for the administrator, since
  // its user 8 has no hosting account.
  EXPECT_EQ(list(1, "admin"), R"({"success":true,"data":{"items":[)" + ann + "," + orphan + "," +
                                  admin + R"(],"total":3}})" + "\n");
  EXPECT_EQ(list(7, "user"),
            R"({"success":true,"data":{"items":[)" + ann + R"(],"total":1}})" + "\n");
  // User 8 does have an owner row, keen_fox, but it is left out for the same reason, which gives
  // an empty array and a total of 0.
  EXPECT_EQ(list(8, "user"), "{\"success\":true,\"data\":{\"items\":[],\"total\":0}}\n");
  // Without an identity the answer is an empty list, not a refusal.
  EXPECT_EQ(list(std::nullopt, ""), "{\"success\":true,\"data\":{\"items\":[],\"total\":0}}\n");

  // Without the panel accounts the owners still go out, without their names.
  ASSERT_TRUE(System().Exec("ALTER TABLE users RENAME TO gone"));
  // Renaming the table makes the lookup of account names fail. Ann still gets her owner row, only
  // without panel_username, first_name and email.
  EXPECT_EQ(list(7, "user"), R"({"success":true,"data":{"items":[{"id":2,"username":"brisk_otter",)"
                             R"("home_dir":"/home/brisk_otter","user_id":7,)"
                             R"("created_at":"2027-01-03T00:00:00Z",)"
                             R"("updated_at":"2027-01-04T00:00:00Z"}],"total":1}})"
                             "\n");
}

// Calls routes through the bundle and tells by the status that the call reached the right object.
// The handlers are declared before the bundle and so outlive it.
TEST(HandlerBundleTest, BindsTheRoutesToTheObjects) {
  AuthHandler auth;
  DashboardHandler dash;
  WebHandler web;
  DatabaseHandler databases;
  MailHandler mail;
  DNSHandler dns;
  SystemHandler system;
  FilesHandler files;
  InstallerHandler installer;
  const server::HandlerBundle b =
      NewHandlerBundle(auth, dash, web, databases, mail, dns, system, files, installer);

  // The guards are the objects' own: without a store or a caller they refuse
  // as those objects do.
  struct Case {
    const char* name;
    http::Handler handler;
    int code;
  };
  // Stands in for the guarded route; a 204 means that the guard let the request through.
  auto reached = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
  // No request carries an identity. The website guard therefore answers 404 and the db-admin guard
  // 403, while the mailbox guard passes the request on.
  const Case cases[] = {
      {"website guard", b.WebH.RequireDomainAccess(reached), 404},
      {"db-admin guard", b.DBH.ServerAdminRequired(reached), 403},
      {"mailbox guard", b.MailH.MailboxAddressRoute(reached), 204},
      {"website DNS without a store", b.DNSH.GetWebsiteDNS, 404},
      {"installer route", b.InstallerH.Features, 409},
  };
  for (const Case& c : cases) {
    // A route left unbound stops the test here under its name, before it would be called.
    ASSERT_TRUE(c.handler) << c.name;
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/api/x");
    // Both path values are set for every case, so one request shape serves all the routes.
    r.SetPathValue("id", "1");
    r.SetPathValue("mid", "1");
    c.handler(w, r);
    EXPECT_EQ(w.code(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace yolvanex::handlers
