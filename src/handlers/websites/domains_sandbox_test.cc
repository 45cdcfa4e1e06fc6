// Website creation and legacy clean-up in process on a sandboxed host: the
// real useradd, setfacl and chown work on a private /etc, /run and /home;
// the service manager and the web server's test are recording fakes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "auth/identity.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/legacy_site_dir.h"
#include "http/in_process_server.h"
#include "http/test_client.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using db::testing::One;
using namespace std::chrono_literals;

constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";

// How long a test waits for work that finishes on its own: far more than
// it takes, even on a loaded two-core machine, yet inside the case's limit.
constexpr std::chrono::seconds kPatience{50};

// The value `sql` reads once it reads `want`, or the last one read when
// kPatience ran out first.
std::string Eventually(db::DB& store, std::string_view want, const std::string& sql) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string got = One(store, sql);
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    got = One(store, sql);
  }
  return got;
}

void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class DomainsHostTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(kStoreDir, stores_));
    dash_.SystemDB = &stores_->System();
    web_.SystemDB = &stores_->System();
    web_.WebDB = &stores_->Web();
    web_.Dash = &dash_;
  }

  db::DB& Web() { return stores_->Web(); }
  db::DB& System() { return stores_->System(); }

  std::optional<db::Manager> stores_;
  DashboardHandler dash_;
  WebHandler web_;
};

TEST_F(DomainsHostTest, ASlowCreationIsAnsweredWholeAndFinishedForAClientThatLeft) {
  ASSERT_TRUE(System().Exec(
      "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'yol_spark', 'x', "
      "'admin')"));
  WriteFile("/opt/yolvanex/php/8.4/bin/lsphp", "");
  WriteFile("/usr/local/lsws/conf/httpd_config.conf", "serverName test\n");
  // Starting a site's service takes far longer than the server's write limit.
  for (int id : {1, 2}) {
    const std::string n = std::to_string(id);
    sandbox::Answer(
        "/usr/bin/systemctl",
        {.args = {"enable", "--now", "yolvanex-site-" + n + ".service"},
         .effects = {sandbox::FakeEffect::Run({"sleep", "3"}),
                     sandbox::FakeEffect::Listen("/run/yolvanex-site-" + n + "/php.sock")}});
  }
  auto server = http::testing::InProcessServer::Start(
      {.handler =
           [this](http::ResponseWriter& w, http::Request& r) {
             auth::SetRequestIdentity(
                 r, {.claims = auth::SessionClaims(1, "yol_spark", "admin", 4'000'000'000)});
             web_.CreateDomain(w, r);
           },
       .read_timeout = 1s,
       .write_timeout = 1s});
  ASSERT_TRUE(server) << server.error().message();
  auto post = [](std::string_view domain) {
    return http::testing::JSONRequest("POST", "/api/domains",
                                      R"({"dns":false,"domain":")" + std::string(domain) + "\"}");
  };

  // The server's limits are short; the client's is generous, since the
  // creation itself (accounts, permissions, the service's start) can take
  // tens of seconds on a loaded machine.
  auto waiting = http::testing::Client::Dial((*server)->Port(), {}, kPatience);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE((*waiting)->Send(post("a.example")));
  auto answer = (*waiting)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find(R"("status":"active")"), std::string::npos) << answer->body;
  EXPECT_EQ(answer->body.back(), '\n');

  {
    auto leaving = http::testing::Client::Dial((*server)->Port());
    ASSERT_TRUE(leaving);
    ASSERT_TRUE((*leaving)->Send(post("b.example")));
  }
  EXPECT_EQ(Eventually(Web(), "active ready",
                       "SELECT coalesce((SELECT d.status || ' ' || p.state FROM domains d JOIN "
                       "site_provisioning p ON p.site_id = d.id WHERE d.domain = 'b.example'), "
                       "'')"),
            "active ready");
  EXPECT_EQ(Eventually(System(), "2", "SELECT COUNT(*) FROM audit_logs WHERE action = 'create'"),
            "2");
}

TEST_F(DomainsHostTest, ALegacySiteDirectorySwappedForALinkAfterTheWalkKeepsTheVictim) {
  const std::string sites = "/home/owner1/sites";
  WriteFile(sites + "/x.example/public_html/index.html", "site");
  WriteFile("/home/victim/x.example/public_html/index.html", "victim");
  auto removed = removeLegacySiteDir("owner1", "x.example", [&] {
    fs::rename(sites, "/home/owner1/sites.old");
    fs::create_directory_symlink("/home/victim", sites);
  });
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, LegacySiteCleanup::kDone);
  EXPECT_TRUE(fs::exists("/home/victim/x.example/public_html/index.html"));
  // The directory the walk checked is the one emptied.
  EXPECT_FALSE(fs::exists("/home/owner1/sites.old/x.example"));
  EXPECT_TRUE(fs::is_directory("/home/owner1/sites.old"));

  struct Case {
    std::string setup;
    LegacySiteCleanup outcome;
  };
  const Case cases[] = {
      {"mkdir -p /home/o2 && ln -s /home/victim /home/o2/sites", LegacySiteCleanup::kUnsafe},
      {"mkdir -p /home/o2/sites && ln -s /home/victim/x.example /home/o2/sites/x.example",
       LegacySiteCleanup::kUnsafe},
      {"mkdir -p /home/o2/sites && touch /home/o2/sites/x.example", LegacySiteCleanup::kUnsafe},
      {"ln -s /home/victim /home/o2", LegacySiteCleanup::kUnsafe},
      {"mkdir -p /home/o2", LegacySiteCleanup::kDone},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sandbox::Shell("rm -rf /home/o2 && " + c.setup).status, 0) << c.setup;
    auto outcome = removeLegacySiteDir("o2", "x.example");
    ASSERT_TRUE(outcome) << c.setup;
    EXPECT_EQ(*outcome, c.outcome) << c.setup;
    EXPECT_TRUE(fs::exists("/home/victim/x.example/public_html/index.html")) << c.setup;
  }
}

}  // namespace
}  // namespace yolvanex::handlers
