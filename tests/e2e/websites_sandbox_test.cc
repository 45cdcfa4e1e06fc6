// The website endpoints through the running daemon over HTTPS, on a host of
// its own inside the host-path sandbox: the real useradd, setfacl and chown
// work on a private /etc, /run and /home; the service manager and the web
// server's configuration test are recording fakes, and PHP 8.4 is an empty
// lsphp at its installed path.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "http/test_client.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"
#include "support/sandbox_daemon_fixture.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using db::testing::One;
using nlohmann::json;
using testing::Browser;
using ::testing::Contains;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;
using ::testing::IsEmpty;
using testing::kManagedConfigs;
using testing::kOLS;
using testing::kSystemctl;
using testing::SiteSocket;
using testing::WebsiteCalls;
using testing::WriteFile;
using WebsitesDaemonTest = testing::SandboxDaemonTest;

// One daemon and one database serve the whole test, so the steps build on each other: the totals
// and offsets near the end count the websites made by the calls before them.
TEST_F(WebsitesDaemonTest, CreatesListsAndReadsWebsites) {
  Start();
  // Taken before the first call, so the later check shows exactly what one creation adds to the
  // log, whatever startup left in it.
  const std::string before = Audits();
  // The name is sent with spaces around it and in mixed case, and the answer must carry it trimmed
  // and in lower case.
  auto created = Call("POST", "/api/domains", admin_, R"({"domain":"  Example.COM ","dns":false})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Parsed keeping the key order of the answer.
  auto site = nlohmann::ordered_json::parse(created.body, nullptr, false)["data"];
  ASSERT_TRUE(site.is_object()) << created.body;
  // Comparing the keys as a list pins both their set and their order, so a field added, dropped or
  // moved fails here. A plain json object would have sorted them.
  std::vector<std::string> keys;
  for (auto it = site.begin(); it != site.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "domain", "document_root", "owner_username",
                                            "owner_home_dir", "runtime_username", "php_version",
                                            "user_id", "status", "naming_scheme", "created_at",
                                            "updated_at", "dns_provisioning"}));
  // The first website of a fresh database gets id 1, which the later queries by id and Unit(1)
  // rely on.
  EXPECT_EQ(site["id"], 1);
  EXPECT_EQ(site["domain"], "example.com");
  EXPECT_EQ(site["document_root"], "/srv/yolvanex/sites/example.com/public_html");
  EXPECT_EQ(site["owner_username"], "white_plum");
  EXPECT_EQ(site["owner_home_dir"], "/home/white_plum");
  // The suffix counts within the owning account: the first website of alice further down also gets
  // _01.
  EXPECT_EQ(site["runtime_username"], "white_plum_01");
  EXPECT_EQ(site["php_version"], "8.4");
  EXPECT_EQ(site["status"], "active");
  // The time itself is not predictable, so the two stamps are compared with each other: a new
  // website has not been updated yet.
  EXPECT_EQ(site["created_at"], site["updated_at"]);
  // Comparing the dumped text also fixes the order of state and message, which comparing plain
  // json values would not.
  EXPECT_EQ(site["dns_provisioning"].dump(),
            R"({"state":"skipped","message":"Local DNS was not requested."})");
  // In SQL, joining text with NULL gives NULL, so coalesce is needed for the row to read "ready
  // NULL" when no error is stored.
  EXPECT_EQ(One(*web_, "SELECT state || ' ' || coalesce(error, 'NULL') FROM site_provisioning"),
            "ready NULL");
  EXPECT_EQ(One(*web_, "SELECT status FROM domains WHERE id = 1"), "active");
  // Audits joins its entries with a comma and a space, so the separator is expected only if there
  // was an entry before.
  EXPECT_EQ(Audits(), before + (before.empty() ? "" : ", ") + "create domain example.com");
  // Contains proves that the call was made among the others, but not its place in the order.
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("enable --now " + Unit(1)));
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("restart lsws"));
  EXPECT_THAT(sandbox::CallLines(kOLS), Contains("-t"));
  EXPECT_TRUE(fs::exists(std::string(kManagedConfigs) + "/example.com.conf"));

  // Without "dns" the zone is asked for; with no nameservers configured it
  // stays pending, the website made all the same.
  json pending = Admin("POST", "/api/domains", R"({"domain":"second.example"})", 200)["data"];
  // The request still answers 200: a zone that cannot be set up shows in dns_provisioning and does
  // not fail the creation.
  EXPECT_EQ(pending["dns_provisioning"]["state"], "pending") << pending;
  EXPECT_EQ(pending["dns_provisioning"]["message"],
            "Website created, but DNS setup needs attention: provide 1 to 4 real authoritative "
            "nameserver hostnames");
  EXPECT_THAT(Audits(), ::testing::EndsWith("create domain second.example, "
                                            "dns_provision_pending dns_zone second.example"));

  // The account has to exist before the table below, which takes the address of its browser.
  Account alice = NewAccount("alice", 'b');
  // Counted after both successful creations, so the check after the loop proves that none of the
  // refused requests left a row behind.
  const std::string rows = One(*web_, "SELECT COUNT(*) FROM domains");
  struct Refusal {
    // A pointer lets one table mix requests of the administrator and of alice; both browsers
    // outlive the loop.
    const Browser* who;
    std::string body;
    int status;
    std::string error;
  };
  // The version is matched as whole text: "8.40" equals 8.4 as a number and "8" is a prefix of it,
  // yet both are refused. The last row repeats an existing name in other case, so it is a conflict
  // (409) and not a malformed request (400).
  const Refusal refusals[] = {
      {&admin_, R"({"domain":"x.example","php_version":"8.40"})", 400,
       "supported PHP versions: 8.2, 8.3, 8.4"},
      {&admin_, R"({"domain":"x.example","php_version":"8"})", 400,
       "supported PHP versions: 8.2, 8.3, 8.4"},
      {&admin_, R"({"domain":"localhost"})", 400, "invalid domain name"},
      {&admin_, R"({"domain":"x.example","id":"one"})", 400, "invalid request"},
      {&admin_, R"(["x.example"])", 400, "invalid request"},
      {&alice.browser, R"({"domain":"x.example","owner_username":"white_plum"})", 403,
       "you may only create websites for your own account"},
      {&admin_, R"({"domain":"x.example","owner_username":"nobody_here"})", 400,
       "select a registered hosting account"},
      {&admin_, R"({"domain":"EXAMPLE.com"})", 409, "website already exists or cannot be checked"},
  };
  for (const Refusal& c : refusals) {
    // The body is printed on failure because it is what tells the rows of the table apart.
    EXPECT_EQ(Expect(*c.who, "POST", "/api/domains", c.body, c.status)["error"], c.error) << c.body;
  }
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM domains"), rows);

  // A user's user_id names no other account: the site is the user's own.
  json own = Expect(alice.browser, "POST", "/api/domains",
                    R"({"domain":"alice.example","user_id":1,"dns":false})", 200)["data"];
  // The request asked for account 1 and the answer must name alice instead. The id is a number in
  // the answer and text in the account, hence dump.
  EXPECT_EQ(own["user_id"].dump(), alice.id);
  EXPECT_EQ(own["runtime_username"], alice.owner + "_01");
  // A second website of the same account gives the newest-first order something to show.
  Expect(alice.browser, "POST", "/api/domains",
         R"({"domain":"later.alice.example","php_version":"8.4","dns":false})", 200);

  // Users see their own websites only, newest first.
  json mine = Expect(alice.browser, "GET", "/api/domains", "", 200)["data"];
  ASSERT_EQ(mine["total"], 2) << mine;
  EXPECT_EQ(mine["items"][0]["domain"], "later.alice.example");
  EXPECT_EQ(mine["items"][1]["domain"], "alice.example");
  // The list leaves this field out, while reading a single website, checked below, includes it.
  EXPECT_FALSE(mine["items"][0].contains("panel_username"));
  EXPECT_EQ(mine["items"][0]["naming_scheme"], "adj_noun");
  // A limit of 0 is taken literally and even the total is 0, although four websites exist by now.
  EXPECT_EQ(Admin("GET", "/api/domains?limit=0", "", 200)["data"],
            json({{"items", json::array()}, {"total", 0}}));
  // A limit that is no number is not an error, and the total covers all accounts for an
  // administrator: two websites of white_plum and two of alice.
  EXPECT_EQ(Admin("GET", "/api/domains?limit=abc", "", 200)["data"]["total"], 4);
  // Newest first, offset 3 skips later.alice.example, alice.example and second.example, which
  // leaves the oldest.
  EXPECT_EQ(Admin("GET", "/api/domains?limit=1&offset=3", "", 200)["data"]["items"][0]["domain"],
            "example.com");

  // The last part of the path may be the name, as here, or the numeric id, as other tests use it.
  json read = Expect(alice.browser, "GET", "/api/domains/alice.example", "", 200)["data"];
  EXPECT_EQ(read["panel_username"], "alice");
  EXPECT_EQ(read["id"], own["id"]);
  // Another account's website answers 404 like a missing one, so the caller does not learn that it
  // exists.
  EXPECT_EQ(Expect(alice.browser, "GET", "/api/domains/example.com", "", 404)["error"],
            "website not found");
}

// Covers names of two different accounts that overlap: refused for a user, allowed for the owner
// of the upper name and for an administrator.
TEST_F(WebsitesDaemonTest, ANameBelowAnotherAccountsWebsiteIsRefused) {
  Start();
  Account alice = NewAccount("alice", 'b');
  Account bob = NewAccount("bob", 'c');
  Expect(alice.browser, "POST", "/api/domains", R"({"domain":"shop.example.com","dns":false})",
         200);
  // A lambda, because the counter has to be read afresh after the refused requests and compared
  // with its earlier value.
  auto next_site = [&] {
    return One(*web_, "SELECT next_site FROM hosting_accounts WHERE user_id = ?", bob.id);
  };
  const std::string before = next_site();
  // The name itself, a name one label below it, and that same name in mixed case, so the
  // comparison has to run on the lower-case form.
  for (const char* name : {"shop.example.com", "a.shop.example.com", "A.Shop.Example.com"}) {
    Expect(bob.browser, "POST", "/api/domains",
           std::string(R"({"dns":false,"domain":")") + name + "\"}", 409);
  }
  // The loop checks the status alone; this repeats one case to pin the message.
  EXPECT_EQ(Expect(bob.browser, "POST", "/api/domains",
                   R"({"domain":"a.shop.example.com","dns":false})", 409)["error"],
            "this name overlaps a website or DNS zone of another account");
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM domains WHERE user_id = ?", bob.id), "0");
  // A refused name must not use up a site number of the account, so the check has to come before
  // the number is taken.
  EXPECT_EQ(next_site(), before);
  // Whole labels only; and the owner's own names below its website pass.
  Expect(bob.browser, "POST", "/api/domains", R"({"domain":"myshop.example.com","dns":false})",
         200);
  // This is the very name bob was refused above, so the outcome depends on the account and not on
  // the name.
  Expect(alice.browser, "POST", "/api/domains", R"({"domain":"a.shop.example.com","dns":false})",
         200);
  // Administrators decide themselves.
  json made =
      Admin("POST", "/api/domains",
            R"({"domain":"b.shop.example.com","dns":false,"user_id":)" + bob.id + "}", 200)["data"];
  // The website belongs to bob although an administrator made it below a website of alice: user_id
  // is honoured for administrators, unlike in a user's own request.
  EXPECT_EQ(made["user_id"].dump(), bob.id);
  EXPECT_EQ(made["owner_username"], bob.owner);
}

// Follows one failed creation through its traces: the error answer, the stored rows, the blocked
// retries, and the deletion that frees the name.
TEST_F(WebsitesDaemonTest, AFailedProvisioningLeavesASuspendedWebsiteToDelete) {
  // The failing answer is set up before the daemon starts. It lists just the leading arguments,
  // without a unit, and so applies to the unit of website 1.
  sandbox::Reset();
  sandbox::Answer(kSystemctl, {.args = {"enable", "--now"},
                               .err = "Failed to enable unit: Unit file is masked.",
                               .exit_code = 1});
  Start();
  auto answer = Call("POST", "/api/domains", admin_, R"({"domain":"example.com","dns":false})");
  EXPECT_EQ(answer.status, 500);
  const std::string error = json::parse(answer.body, nullptr, false).value("error", "");
  const std::string head = "website 1 provisioning failed: ";
  const std::string tail = "; delete this suspended website before retrying";
  // Both ends are asserted before the cutting below: with a shorter or different text the length
  // passed to substr would be wrong.
  ASSERT_THAT(error, ::testing::StartsWith(head));
  ASSERT_THAT(error, ::testing::EndsWith(tail));
  // What remains between head and tail is the cause, which the stored row is compared with further
  // down.
  const std::string cause = error.substr(head.size(), error.size() - head.size() - tail.size());
  EXPECT_THAT(cause, ::testing::HasSubstr("Unit file is masked."));
  EXPECT_EQ(One(*web_, "SELECT status FROM domains WHERE id = 1"), "suspended");
  // The row keeps the same cause that the caller was told, so the reason can still be found later.
  EXPECT_EQ(One(*web_, "SELECT state || ': ' || error FROM site_provisioning"), "failed: " + cause);
  // The suspended website still holds its name, so a retry is a conflict until it is deleted.
  EXPECT_EQ(Admin("POST", "/api/domains", R"({"domain":"example.com"})", 409)["error"],
            "website already exists or cannot be checked");
  // Not even an administrator can activate it by hand, since its provisioning never reached ready.
  EXPECT_EQ(Admin("PUT", "/api/domains/1", R"({"status":"active"})", 409)["error"],
            "website provisioning is not complete");
  // A creation that fails writes no audit entry.
  EXPECT_EQ(Audits(), "");

  // Deletion clears it all, and the name can then be used again.
  sandbox::Reset();
  // The next website gets id 2, as the id of the deleted one is not used again. The fake starts no
  // real service, so its effect listens on the socket of website 2 in its place.
  sandbox::Answer(kSystemctl, {.args = {"enable", "--now", Unit(2)},
                               .effects = {sandbox::FakeEffect::Listen(SiteSocket(2))}});
  EXPECT_EQ(Admin("DELETE", "/api/domains/1", "", 200)["data"], json({{"deleted", true}}));
  Admin("POST", "/api/domains", R"({"domain":"example.com","dns":false})", 200);
}

// The status is the one thing this endpoint changes. An owner may suspend a website, but lifting
// the suspension takes an administrator.
TEST_F(WebsitesDaemonTest, SwitchesAWebsiteBetweenActiveAndSuspended) {
  Start();
  Account alice = NewAccount("alice", 'b');
  json site = Expect(alice.browser, "POST", "/api/domains",
                     R"({"domain":"alice.example","dns":false})", 200)["data"];
  // Built from the id, which dump turns from a number into text.
  const std::string path = "/api/domains/" + site["id"].dump();
  struct Refusal {
    std::string body;
    std::string error;
  };
  // The first two rows carry a valid status and are still refused as a whole, so a forbidden field
  // is not silently dropped. The last body is not JSON at all.
  const Refusal refusals[] = {
      {R"({"status":"active","domain":"x.com"})",
       "website identities and paths are immutable; use the PHP endpoint to change runtime"},
      {R"({"status":"active","user_id":3})",
       "website identities and paths are immutable; use the PHP endpoint to change runtime"},
      {R"({})", "status must be active or suspended"},
      {R"({"status":"deleted"})", "status must be active or suspended"},
      {"status", "invalid request"},
  };
  for (const Refusal& c : refusals) {
    EXPECT_EQ(Expect(alice.browser, "PUT", path, c.body, 400)["error"], c.error) << c.body;
  }

  const std::string audits = Audits();
  // Creating the website has already restarted the web server, so the recorded calls are cleared
  // for the restart below to count for the suspension.
  sandbox::Reset();
  // Unlike domain and user_id above, panel_username and id are tolerated and ignored: the answer
  // still names alice.
  json suspended = Expect(alice.browser, "PUT", path,
                          R"({"status":"suspended","panel_username":"x","id":9})", 200)["data"];
  EXPECT_EQ(suspended["status"], "suspended");
  EXPECT_EQ(suspended["panel_username"], "alice");
  // The answer to the change equals what a later read gives, so a client need not fetch the
  // website again.
  EXPECT_EQ(suspended, Expect(alice.browser, "GET", path, "", 200)["data"]);
  EXPECT_NE(suspended["updated_at"], site["updated_at"]);
  EXPECT_EQ(Audits(), audits + ", update domain alice.example");
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("restart lsws"));

  // The owner may not lift the suspension; nothing is reconciled.
  sandbox::Reset();
  EXPECT_EQ(Expect(alice.browser, "PUT", path, R"({"status":"active"})", 403)["error"],
            "only an administrator can reactivate a suspended website");
  // The refusal comes before any work on the system, which the empty list of calls shows.
  EXPECT_THAT(WebsiteCalls(), IsEmpty());
  EXPECT_EQ(One(*web_, "SELECT status FROM domains WHERE id = ?", site["id"].dump()), "suspended");
  EXPECT_EQ(Admin("PUT", path, R"({"status":"active"})", 200)["data"]["status"], "active");
  // Setting the same status again is allowed for the owner.
  Expect(alice.browser, "PUT", path, R"({"status":"active"})", 200);

  // A configuration the web server refuses puts the status back.
  sandbox::Answer(kOLS, {.args = {"-t"}, .err = "syntax error", .exit_code = 1});
  // The owner may suspend, so the failure comes from the configuration test, and it has to reach
  // the caller as 500.
  Expect(alice.browser, "PUT", path, R"({"status":"suspended"})", 500);
  // Without the rollback the row would say suspended while the web server had not taken the change
  // over.
  EXPECT_EQ(One(*web_, "SELECT status FROM domains WHERE id = ?", site["id"].dump()), "active");
}

// Mailboxes live in a separate database, so no foreign key guards them; the daemon has to count
// them itself before it deletes anything.
TEST_F(WebsitesDaemonTest, DeletesAManagedWebsiteOnceItsMailboxesAreGone) {
  Start();
  Admin("POST", "/api/domains", R"({"domain":"example.com","dns":false})", 200);
  const std::string site = "/srv/yolvanex/sites/example.com";
  // Makes sure the directory was there, so that its absence at the end proves a removal.
  ASSERT_TRUE(fs::is_directory(site + "/public_html"));
  ASSERT_TRUE(
      mail_->Exec("INSERT INTO mail_domains (id, domain, user_id) VALUES (5, 'example.com', 1)"));
  ASSERT_TRUE(
      mail_->Exec("INSERT INTO mailboxes (mail_domain_id, email, password_hash) VALUES (5, "
                  "'a@example.com', 'x')"));
  const std::string audits = Audits();

  // Clears the calls made by the creation, so the empty lists below speak for the refused
  // deletions.
  sandbox::Reset();
  EXPECT_EQ(Admin("DELETE", "/api/domains/1", "", 409)["error"],
            "delete the website email accounts first to prevent orphaned mailboxes and retained "
            "messages");
  // The mailbox check comes before the website is suspended, so a refusal here leaves the status
  // as it was.
  EXPECT_EQ(One(*web_, "SELECT status FROM domains WHERE id = 1"), "active");
  EXPECT_THAT(WebsiteCalls(), IsEmpty());
  EXPECT_TRUE(fs::is_directory(site + "/public_html"));

  // Mailboxes that cannot be counted refuse alike.
  ASSERT_TRUE(mail_->Exec("ALTER TABLE mailboxes RENAME TO mailboxes_away"));
  // With the table renamed the count fails. A failed count must not pass for zero, and it answers
  // 503 where existing mailboxes answer 409.
  EXPECT_EQ(Admin("DELETE", "/api/domains/1", "", 503)["error"],
            "could not verify website mailboxes; deletion refused");
  ASSERT_TRUE(mail_->Exec("ALTER TABLE mailboxes_away RENAME TO mailboxes"));
  EXPECT_THAT(WebsiteCalls(), IsEmpty());

  // Removes the mailboxes but not their mail domain, which alone does not stand in the way.
  ASSERT_TRUE(mail_->Exec("DELETE FROM mailboxes"));
  // Deletes by name, where the attempts above used the id; both lead to the same website.
  EXPECT_EQ(Admin("DELETE", "/api/domains/example.com", "", 200)["data"],
            json({{"deleted", true}}));
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM domains"), "0");
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM site_provisioning"), "0");
  // The whole site directory goes, not just the public_html below it.
  EXPECT_FALSE(fs::exists(site));
  EXPECT_FALSE(fs::exists(std::string(kManagedConfigs) + "/example.com.conf"));
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("disable --now " + Unit(1)));
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("restart lsws"));
  // The log is unchanged since the creation: neither the refused deletions nor the successful one
  // add an entry.
  EXPECT_EQ(Audits(), audits);
  // The mail domain row stays without its mailboxes.
  EXPECT_EQ(One(*mail_, "SELECT COUNT(*) FROM mail_domains"), "1");
  EXPECT_EQ(Admin("DELETE", "/api/domains/1", "", 404)["error"], "website not found");
}

// Legacy websites here are rows put straight into the database, with no provisioning record and a
// document root below the owner's home. Deleting one has to remove a tree in that home, so the
// path is checked first.
TEST_F(WebsitesDaemonTest, DeletesALegacyWebsiteOnlyThroughRealDirectories) {
  Start();
  const std::string home = "/home/white_plum";
  // The owner is fixed to white_plum and the status is left to the column default. A failed ASSERT
  // inside a lambda leaves just the lambda, not the test.
  auto legacy = [&](int id, const std::string& domain, const std::string& root) {
    ASSERT_TRUE(web_->Exec(
        "INSERT INTO domains (id, domain, document_root, owner_username, php_version, user_id) "
        "VALUES (?, ?, ?, 'white_plum', '8.4', 1)",
        id, domain, root));
  };
  // A document root that is not the owner's site of that name.
  legacy(11, "wrong.example", home + "/sites/other.example/public_html");
  // Real content at the wrong path, so a deletion that trusted the stored root would be noticed.
  WriteFile(home + "/sites/other.example/public_html/index.html", "other");
  sandbox::Reset();
  EXPECT_EQ(Admin("DELETE", "/api/domains/11", "", 409)["error"],
            "unsafe legacy website path; cleanup refused");
  // Unlike the mailbox refusal, this one comes after the website was taken offline: it stays
  // suspended, and the configuration test below has run for that change.
  EXPECT_EQ(One(*web_, "SELECT status FROM domains WHERE id = 11"), "suspended");
  EXPECT_THAT(sandbox::CallLines(kOLS), Contains("-t"));
  EXPECT_TRUE(fs::exists(home + "/sites/other.example/public_html/index.html"));

  // A link on the way is never followed.
  legacy(12, "linked.example", "/home/carol/sites/linked.example/public_html");
  // The owner is changed to match the path, so the row passes the check that refused website 11
  // and the link is what stops it. The different error text confirms this.
  ASSERT_TRUE(web_->Exec("UPDATE domains SET owner_username = 'carol' WHERE id = 12"));
  WriteFile("/home/victim/linked.example/public_html/index.html", "victim");
  fs::create_directories("/home/carol");
  // Through this link /home/carol/sites/linked.example resolves to /home/victim/linked.example, a
  // real tree that a removal by path alone would reach.
  fs::create_directory_symlink("/home/victim", "/home/carol/sites");
  EXPECT_EQ(Admin("DELETE", "/api/domains/12", "", 409)["error"],
            "unsafe legacy directory; cleanup refused");
  EXPECT_TRUE(fs::exists("/home/victim/linked.example/public_html/index.html"));
  // The row stays as well, so the website can still be found and its deletion tried again.
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM domains WHERE id = 12"), "1");

  // A real tree goes; a link inside it goes, its target stays.
  const std::string site = home + "/sites/legacy.example";
  legacy(13, "legacy.example", site + "/public_html");
  WriteFile(site + "/public_html/index.html", "legacy");
  WriteFile(home + "/kept/data.txt", "kept");
  // Placed inside the tree to be removed: the removal must unlink it and not descend into the
  // directory it points to.
  fs::create_directory_symlink(home + "/kept", site + "/public_html/kept");
  EXPECT_EQ(Admin("DELETE", "/api/domains/13", "", 200)["data"], json({{"deleted", true}}));
  EXPECT_FALSE(fs::exists(site));
  EXPECT_TRUE(fs::exists(home + "/kept/data.txt"));
  // The shared parent directory stays, as it can hold other websites of the owner.
  EXPECT_TRUE(fs::is_directory(home + "/sites"));
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM domains WHERE id = 13"), "0");

  // A site directory that is already gone leaves nothing to remove.
  legacy(14, "gone.example", home + "/sites/gone.example/public_html");
  // A missing directory counts as already removed. Refusing here would leave a row that could not
  // be deleted.
  EXPECT_EQ(Admin("DELETE", "/api/domains/14", "", 200)["data"], json({{"deleted", true}}));
}

}  // namespace
}  // namespace yolvanex::cmd
