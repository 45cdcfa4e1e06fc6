// Each website's own file manager on a sandboxed host: which websites it
// serves and which it refuses before any file is touched, its action table
// and methods, what each scope shows and protects, and the host provisioning
// lock around every request, through the route table with the real handlers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/identity.h"
#include "handlers/auth_handlers.h"
#include "handlers/bundle.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/databases/handlers.h"
#include "handlers/dns/handlers.h"
#include "handlers/files/sandbox_fixture.h"
#include "handlers/host_provisioning.h"
#include "handlers/installer/handlers.h"
#include "handlers/mail/handlers.h"
#include "handlers/system/handlers.h"
#include "handlers/websites/handlers.h"
#include "server/router.h"
#include "server/routes.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace files_fixture;
using nlohmann::json;

struct SiteAnswer {
  int code = 0;
  std::string body;
  std::string cache_control;
  std::string allow;
};

// Keeps the order of the listing, so callers can check sorting too. A body that is not a JSON
// object gives an empty list, and an entry without a name reads as "?"; an object must hold
// "data", since the const lookup cannot add it.
std::vector<std::string> Names(const std::string& body) {
  std::vector<std::string> names;
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return names;
  for (const json& item : parsed["data"]) names.push_back(item.value("name", "?"));
  return names;
}

// Adds a WebHandler over the fixture's Web store and calls SiteFiles directly for website 1,
// without the router. Path values are therefore set by hand in Site.
class SiteFilesTest : public WebsiteFilesTest {
 protected:
  void SetUp() override {
    WebsiteFilesTest::SetUp();
    // GTEST_SKIP in the base SetUp ends that function alone, so the skip is checked here before
    // stores_ is used.
    if (IsSkipped()) return;
    web_.WebDB = &stores_->Web();
  }
  // The hook is global and a test's lambda refers to that test's locals, so it must be gone before
  // the next test runs.
  void TearDown() override { files_testing::betweenSiteRootChecks = nullptr; }

  // One request of the website route `/api/domains/1/<scope>/<action>`.
  SiteAnswer Site(std::string_view method, std::string_view scope, std::string_view action,
                  const std::string& query = "", const std::string& body = "") {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method,
                              "/api/domains/1/" + std::string(scope) + "/" + std::string(action) +
                                  (query.empty() ? "" : "?" + query),
                              body);
    r.SetPathValue("id", "1");
    // The home route alone carries a scope value; "files" leaves it unset, and the handler then
    // serves the document root.
    if (scope == "files-home") r.SetPathValue("scope", scope);
    r.SetPathValue("action", action);
    web_.SiteFiles(w, r);
    return {w.code(), w.body(), w.result_header().Get("Cache-Control"),
            w.result_header().Get("Allow")};
  }

  void SetColumn(const std::string& assignment) {
    // The assignment is pasted into the SQL as it stands, so text values bring their own quotes,
    // as in status = 'suspended'.
    ASSERT_TRUE(stores_->Web().Exec("UPDATE domains SET " + assignment + " WHERE id = 1"));
  }

  WebHandler web_;
};

// Every refusal comes before the operation: the folder a refused mkdir names
// is never made, whichever scope asked.
TEST_F(SiteFilesTest, RefusesWebsitesItMayNotManageBeforeTouchingAFile) {
  const std::string inactive = "file management requires an active, isolated website";
  const std::string unsafe_root = "website document root is unavailable or unsafe";
  const std::string real_site = std::string(kSites) + "/a.real";
  const std::string real_docs = kSite + "/docs.real";
  struct Case {
    std::string name;
    // undo must restore website 1 in full: the next case, and the list request after the loop,
    // start from it.
    std::function<void()> change, undo;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"suspended", [&] { SetColumn("status = 'suspended'"); },
       [&] { SetColumn("status = 'active'"); }, inactive},
      {"legacy document root", [&] { SetColumn("document_root = '/var/www/a.example'"); },
       [&] { SetColumn("document_root = '" + kDocs + "'"); }, inactive},
      {"no runtime account", [&] { SetColumn("runtime_username = NULL"); },
       [&] { SetColumn("runtime_username = 'a_site'"); }, inactive},
      {"empty runtime account", [&] { SetColumn("runtime_username = ''"); },
       [&] { SetColumn("runtime_username = 'a_site'"); }, inactive},
      {"public_html a link to a folder",
       [&] {
         // The link leads to the very same files, so the refusal comes from the link itself and
         // not from missing content.
         fs::rename(kDocs, real_docs);
         fs::create_directory_symlink(real_docs, kDocs);
       },
       [&] {
         // remove deletes the link and not its target, and frees the name for the rename.
         fs::remove(kDocs);
         fs::rename(real_docs, kDocs);
       },
       unsafe_root},
      {"site directory a link to a folder",
       [&] {
         fs::rename(kSite, real_site);
         fs::create_directory_symlink(real_site, kSite);
       },
       [&] {
         fs::remove(kSite);
         fs::rename(real_site, kSite);
       },
       unsafe_root},
      {"public_html missing", [&] { fs::rename(kDocs, real_docs); },
       [&] { fs::rename(real_docs, kDocs); }, unsafe_root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    for (std::string_view scope : {"files", "files-home"}) {
      SCOPED_TRACE(scope);
      const SiteAnswer listed = Site("GET", scope, "list");
      EXPECT_EQ(listed.code, 403);
      EXPECT_EQ(listed.body, Failure(c.error));
      const SiteAnswer made = Site("POST", scope, "mkdir", "", R"({"folder_id":"","name":"x"})");
      EXPECT_EQ(made.code, 403);
      EXPECT_EQ(made.body, Failure(c.error));
    }
    // Undone before looking: a folder made through a link would have come back with the real
    // directory and appear under kDocs or kSite.
    c.undo();
    for (const std::string& dir : {kDocs, kSite, real_site, real_docs}) {
      EXPECT_FALSE(fs::exists(dir + "/x")) << dir;
    }
  }
  // Undone, the website is served again.
  EXPECT_EQ(Site("GET", "files", "list").code, 200);

  // The site directory swapped for a link after its document root passed.
  files_testing::betweenSiteRootChecks = [&] {
    fs::rename(kSite, real_site);
    fs::create_directory_symlink(real_site, kSite);
  };
  // A home request checks the document root and then the site directory, with the hook in between.
  // The first check passes, so the refusal names the website home instead of the document root.
  const SiteAnswer home = Site("POST", "files-home", "mkdir", "", R"({"folder_id":"","name":"x"})");
  EXPECT_EQ(home.code, 403);
  EXPECT_EQ(home.body, Failure("website home is unavailable or unsafe"));
  EXPECT_FALSE(fs::exists(real_site + "/x"));

  // A website that is not there.
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/api/domains/9/files/list");
  r.SetPathValue("id", "9");
  r.SetPathValue("action", "list");
  web_.SiteFiles(w, r);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), Failure("website not found"));
}

TEST_F(SiteFilesTest, ChangesNeedPostAndEveryAnswerIsNotStored) {
  Write(kDocs + "/a.txt", "hello");
  Write(kDocs + "/pic.svg", "<svg/>");

  // The method is refused before the missing body matters: 405 with the permitted method in Allow,
  // and the failure is marked no-store as well.
  const SiteAnswer get_mkdir = Site("GET", "files", "mkdir");
  EXPECT_EQ(get_mkdir.code, 405);
  EXPECT_EQ(get_mkdir.allow, "POST");
  EXPECT_EQ(get_mkdir.body, Failure("use POST for file changes"));
  EXPECT_EQ(get_mkdir.cache_control, "no-store");
  // An unknown action is unknown whatever the method.
  for (std::string_view method : {"GET", "POST"}) {
    const SiteAnswer unknown = Site(method, "files-home", "nosuch");
    EXPECT_EQ(unknown.code, 404) << method;
    EXPECT_EQ(unknown.body, Failure("unknown file operation")) << method;
    EXPECT_EQ(unknown.cache_control, "no-store") << method;
  }

  struct Read {
    std::string action, query;
  };
  const std::vector<Read> reads = {{"list", ""},
                                   {"read", "item_id=a.txt"},
                                   {"preview", "item_id=pic.svg"},
                                   {"download", "item_id=a.txt"}};
  for (const Read& c : reads) {
    const SiteAnswer got = Site("GET", "files", c.action, c.query);
    EXPECT_EQ(got.code, 200) << c.action << ": " << got.body;
    EXPECT_EQ(got.cache_control, "no-store") << c.action;
    // Reads accept POST too. Comparing with the GET answer covers status and body for the four
    // actions without repeating their expected text.
    const SiteAnswer posted = Site("POST", "files", c.action, c.query);
    EXPECT_EQ(posted.code, got.code) << c.action;
    EXPECT_EQ(posted.body, got.body) << c.action;
    EXPECT_EQ(posted.cache_control, "no-store") << c.action;
  }
  const SiteAnswer made = Site("POST", "files", "mkdir", "", R"({"folder_id":"","name":"new"})");
  EXPECT_EQ(made.code, 200) << made.body;
  EXPECT_EQ(made.cache_control, "no-store");
  EXPECT_TRUE(fs::is_directory(kDocs + "/new"));
}

TEST_F(SiteFilesTest, TheDocumentRootHasNoStructureAndTheHomeKeepsItsOwn) {
  // These are made on disk directly, since the home scope refuses to make etc itself, as shown
  // below.
  for (const char* dir : {"etc", "logs", "tmp", ".yol-error-pages"}) {
    fs::create_directories(kSite + "/" + dir);
  }

  // In the document root, folders named like the home's own are ordinary.
  for (const char* name : {"private", "etc"}) {
    const SiteAnswer made =
        Site("POST", "files", "mkdir", "", json{{"folder_id", ""}, {"name", name}}.dump());
    EXPECT_EQ(made.code, 200) << name << ": " << made.body;
  }
  const SiteAnswer docs = Site("GET", "files", "list");
  // private was made first, so the order etc, private shows that the listing sorts by name.
  EXPECT_EQ(Names(docs.body), (std::vector<std::string>{"etc", "private"}));
  EXPECT_EQ(docs.body.find("readOnly"), std::string::npos) << docs.body;
  EXPECT_EQ(
      Site("POST", "files", "write", "", R"({"item_id":"etc/x","content":"y","create_only":true})")
          .code,
      200);
  EXPECT_TRUE(fs::exists(kDocs + "/etc/x"));

  // In the home, its public and private parts are fixed and what host
  // provisioning keeps is hidden and out of reach.
  const SiteAnswer home = Site("GET", "files-home", "list");
  // The four folders made at the start exist in the site directory but do not appear.
  EXPECT_EQ(Names(home.body), (std::vector<std::string>{"private", "public_html"}));
  for (const json& item : json::parse(home.body)["data"]) {
    EXPECT_EQ(item["readOnly"], true) << item;
  }
  const SiteAnswer mkdir_etc =
      Site("POST", "files-home", "mkdir", "", R"({"folder_id":"","name":"etc"})");
  // Two refusals for one folder: naming etc for mkdir in the home gives 403, while etc/x is turned
  // down as an item_id and gives 400.
  EXPECT_EQ(mkdir_etc.code, 403);
  EXPECT_EQ(mkdir_etc.body, Failure("managed website directory is protected"));
  const SiteAnswer write_etc = Site("POST", "files-home", "write", "",
                                    R"({"item_id":"etc/x","content":"y","create_only":true})");
  EXPECT_EQ(write_etc.code, 400);
  EXPECT_EQ(write_etc.body, Failure("invalid item_id"));
  EXPECT_FALSE(fs::exists(kSite + "/etc/x"));
}

// The route table over the real handlers, every caller the administrator.
class SiteFilesRoutesTest : public SiteFilesTest {
 protected:
  void SetUp() override {
    SiteFilesTest::SetUp();
    if (IsSkipped()) return;
    files_ = Sites();
    const server::HandlerBundle bundle =
        NewHandlerBundle(auth_, dash_, web_, databases_, mail_, dns_, system_, files_, installer_);
    server::RouteGuards guards;
    // Stands in for the session check: each request gets the administrator's identity before next
    // runs. next is captured by value, as the returned handler outlives this call.
    guards.session = [](http::Handler next) {
      return [next](http::ResponseWriter& w, http::Request& r) {
        auth::SetRequestIdentity(
            r, {.claims = auth::SessionClaims(1, "yol_spark", "admin", 4'000'000'000)});
        next(w, r);
      };
    };
    guards.admin = [](http::Handler next) { return next; };
    server::RegisterRoutes(router_, bundle, guards);
    handler_ = router_.Build();
  }

  Answer Serve(std::string_view method, const std::string& target, const std::string& body = "") {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method, target, body);
    handler_(w, r);
    return {w.code(), w.body()};
  }

  // Whether nothing holds the host provisioning lock.
  static bool LockIsFree() {
    // A successful try releases the lock again on return, so asking changes nothing. The thread
    // that asks must not hold it.
    std::unique_lock lock(hostProvisioningMu, std::try_to_lock);
    return lock.owns_lock();
  }

  // Declared before router_ and handler_, and so destroyed after them: whatever the routes keep of
  // these handlers stays valid.
  AuthHandler auth_;
  DashboardHandler dash_;
  DatabaseHandler databases_;
  MailHandler mail_;
  DNSHandler dns_;
  SystemHandler system_;
  FilesHandler files_;
  InstallerHandler installer_;
  server::Router router_;
  http::Handler handler_;
};

TEST_F(SiteFilesRoutesTest, EveryWebsiteRequestHoldsTheHostLockAndLetsItGo) {
  std::unique_lock held(hostProvisioningMu);
  // launch::async gives the request its own thread; a deferred task would not start before get(),
  // and the wait below would prove nothing. The website is addressed by domain name here, which
  // the route accepts like a number.
  auto waiting = std::async(std::launch::async,
                            [&] { return Serve("GET", "/api/domains/a.example/files/list"); });
  // The administrator's own file manager does not take the lock.
  const Answer sites = Serve("GET", "/api/files/list");
  // EXPECT and not ASSERT while held is locked: an early return would destroy waiting first, and
  // its destructor waits for a request that still needs the lock.
  EXPECT_EQ(sites.code, 200) << sites.body;
  EXPECT_EQ(Names(sites.body), (std::vector<std::string>{"a.example"}));
  // A slow machine cannot break this check, since a request that has not begun also counts as a
  // timeout.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // get() below would block for good with the lock still held.
  held.unlock();
  const Answer listed = waiting.get();
  EXPECT_EQ(listed.code, 200) << listed.body;
  EXPECT_TRUE(LockIsFree());

  // A request that failed leaves the lock free for the next one.
  ASSERT_TRUE(stores_->Web().Exec(
      "INSERT INTO domains (id, domain, document_root, user_id, status) VALUES (2, 'b.example', "
      "'/srv/yolvanex/sites/b.example/public_html', 1, 'suspended')"));
  struct Failed {
    std::string method, target, body;
    int code;
  };
  // One failure per stage: a suspended website, a change by GET, an empty folder name and an
  // unknown action.
  const std::vector<Failed> failures = {
      {"GET", "/api/domains/2/files/list", "", 403},
      {"GET", "/api/domains/1/files-home/mkdir", "", 405},
      {"POST", "/api/domains/1/files/mkdir", R"({"folder_id":"","name":""})", 400},
      {"GET", "/api/domains/1/files/nosuch", "", 404},
  };
  for (const Failed& f : failures) {
    EXPECT_EQ(Serve(f.method, f.target, f.body).code, f.code) << f.target;
    // Fatal, because with the lock still taken the next request would wait without end.
    ASSERT_TRUE(LockIsFree()) << f.target;
    // Website 1 is asked, not the suspended one, so a 200 shows that the lock could be taken
    // again.
    EXPECT_EQ(Serve("GET", "/api/domains/1/files-home/list").code, 200) << f.target;
  }
}

}  // namespace
}  // namespace yolvanex::handlers
