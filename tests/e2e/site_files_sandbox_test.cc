// Each website's own file manager through the running daemon over HTTPS, on
// a host of its own, over two websites at the fixed sites root: who reaches
// which website by number or by name, files uploaded and downloaded by the
// website's owner, a saved .htaccess in its history, and a move out of the
// public part restarting the web server once. Then archives extracted
// through the administrator's file manager: hostile ones refused, the host's
// zip extracted whole, and a client leaving mid-extraction.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.h"
#include "http/test_client.h"
#include "installer/config_history.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Browser;

constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";
constexpr char kSites[] = "/srv/yolvanex/sites";
const std::string kSite = std::string(kSites) + "/a.example";
const std::string kDocs = kSite + "/public_html";
constexpr char kSystemctl[] = "/usr/bin/systemctl";

std::string Output(const std::string& line) {
  const sandbox::ShellResult result = sandbox::Shell(line);
  EXPECT_EQ(result.status, 0) << line << ": " << result.out;
  return result.out;
}

std::string Failure(std::string_view text) {
  return "{\"success\":false,\"error\":\"" + std::string(text) + "\"}\n";
}

class SiteFilesDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    for (const char* site : {"a.example", "b.example"}) {
      for (const char* dir : {"public_html", "private"}) {
        fs::create_directories(std::string(kSites) + "/" + site + "/" + dir);
      }
    }
    Output("useradd -M -d " + kSite + " -s /usr/sbin/nologin a_site && useradd -M -d " +
           std::string(kSites) + "/b.example -s /usr/sbin/nologin b_site");
    fs::create_directories(kStoreDir);
    port_ = testing::FreePort();
    daemon_ = std::make_unique<testing::DaemonProcess>(
        std::vector<std::string>{testing::DaemonBinary(), "serve", "--port", std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    auto system = db::openSQLiteWAL(std::string(kStoreDir) + "/system.db");
    ASSERT_TRUE(system) << system.error().message();
    system_ = std::move(*system);
    ASSERT_TRUE(
        system_->Exec("INSERT INTO users (username, password_hash, role) VALUES ('bob', 'x', "
                      "'user'), ('ann', 'x', 'user')"));
    auto web = db::openSQLiteWAL(std::string(kStoreDir) + "/web.db");
    ASSERT_TRUE(web) << web.error().message();
    ASSERT_TRUE((*web)->Exec(
        "INSERT INTO domains (id, domain, document_root, runtime_username, user_id) VALUES "
        "(1, 'a.example', ?, 'a_site', ?), (2, 'b.example', ?, 'b_site', ?)",
        kDocs, UserID("bob"), std::string(kSites) + "/b.example/public_html", UserID("ann")));
    admin_ = testing::SignedInBrowser(*system_, port_,
                                      "(SELECT id FROM users WHERE role = 'admin')", 'a');
    bob_ = testing::SignedInBrowser(*system_, port_,
                                    "(SELECT id FROM users WHERE username = 'bob')", 'b');
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  int64_t UserID(const std::string& name) {
    int64_t id = 0;
    EXPECT_TRUE(system_->QueryRow("SELECT id FROM users WHERE username = ?", name).Scan(id));
    return id;
  }

  http::testing::Response Call(std::string_view method, std::string_view path, const Browser& b,
                               std::string_view body = "") {
    return testing::BrowserCall(port_, method, path, b, body);
  }

  // curl as the browser `b` over HTTP/2, with its session and CSRF token.
  std::string Curl(const Browser& b) const {
    return "curl -sk --http2 -H 'Cookie: __Host-yolvanex_session=" + b.cookie +
           "' -H 'X-Yolvanex-CSRF: " + b.csrf + "' ";
  }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The archive of that kind (src/handlers/files/testdata/make_archive.py) at the path.
  static void MakeArchive(const std::string& kind, const std::string& path) {
    const char* source = std::getenv("YOL_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through ctest, which sets YOL_SOURCE_DIR";
    Output(std::string("/usr/bin/python3 ") + source +
           "/src/handlers/files/testdata/make_archive.py '" + kind + "' '" + path + "'");
  }

  int port_ = 0;
  std::unique_ptr<testing::DaemonProcess> daemon_;
  std::unique_ptr<db::DB> system_;
  Browser admin_, bob_;
};

TEST_F(SiteFilesDaemonTest, TheOwnerAndAdministratorsReachAWebsiteByNumberOrName) {
  std::ofstream(kDocs + "/index.html") << "<p>";
  const auto by_number = Call("GET", "/api/domains/1/files/list", bob_);
  const auto by_name = Call("GET", "/api/domains/a.example/files/list", bob_);
  EXPECT_EQ(by_number.status, 200) << by_number.body;
  EXPECT_EQ(by_name.status, by_number.status);
  EXPECT_EQ(by_name.body, by_number.body);
  EXPECT_NE(by_number.body.find(R"("name":"index.html")"), std::string::npos) << by_number.body;
  // The chain's longer cache header is replaced on both forms.
  EXPECT_EQ(by_number.Header("cache-control"), "no-store");
  EXPECT_EQ(by_name.Header("cache-control"), "no-store");

  for (std::string_view other : {"/api/domains/2/files/list", "/api/domains/b.example/files/list",
                                 "/api/domains/2/files-home/list", "/api/domains/9/files/list"}) {
    const auto refused = Call("GET", other, bob_);
    EXPECT_EQ(refused.status, 404) << other;
    EXPECT_EQ(refused.body, Failure("website not found")) << other;
  }
  for (std::string_view any :
       {"/api/domains/1/files/list", "/api/domains/b.example/files-home/list"}) {
    EXPECT_EQ(Call("GET", any, admin_).status, 200) << any;
  }
}

TEST_F(SiteFilesDaemonTest, TheOwnersFilesTravelThroughTheWebsiteRoutes) {
  const std::string work = "/srv/yolvanex/transfer";
  fs::create_directories(work);
  Output("head -c 5242880 /dev/urandom > " + work + "/blob");
  EXPECT_EQ(Output(Curl(bob_) + "-F 'files=@" + work + "/blob;filename=blob.bin' '" +
                   URL("/api/domains/1/files/upload") + "'"),
            R"({"success":true,"data":{"uploaded_count":1,"uploaded_ids":["blob.bin"]}})"
            "\n");
  Output(Curl(bob_) + "-o " + work + "/back '" + URL("/api/domains/a.example/files/download") +
         "?item_id=blob.bin'");
  EXPECT_EQ(Output("cmp " + work + "/blob " + work + "/back && echo same"), "same\n");

  const auto saved = Call("POST", "/api/domains/1/files-home/write", bob_,
                          R"({"item_id":"public_html/.htaccess","content":"RewriteEngine On\n",)"
                          R"("create_only":true})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto history = installer::ConfigFileHistory(kDocs + "/.htaccess");
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().content, "RewriteEngine On\n");

  // Out of the public part: the web server drops what it cached, once.
  const auto restarts = [] {
    size_t n = 0;
    for (const std::string& line : sandbox::CallLines(kSystemctl)) n += line == "restart lsws";
    return n;
  };
  const size_t before = restarts();
  const auto moved = Call("POST", "/api/domains/1/files-home/move", bob_,
                          R"({"item_ids":["public_html/blob.bin"],"target_folder_id":"private"})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(fs::exists(kSite + "/private/blob.bin"));
  EXPECT_EQ(restarts(), before + 1);
}

TEST_F(SiteFilesDaemonTest, HostileArchivesAreRefusedAndTheHostsZipExtractsWhole) {
  struct Case {
    const char* kind;
    const char* text;  // after "extraction cancelled: "
  } cases[] = {
      {"../x", "unsafe archive entry"},
      {"..\\..\\x", "unsafe archive entry"},
      {"nul", "unsafe archive entry"},
      {"symlink", "unsafe archive entry"},
      {"declared", "archive exceeds 512 MiB expanded size"},
      {"bomb", "zip: not a valid zip file"},
      {"encrypted", "zip: unsupported compression algorithm"},
  };
  for (const Case& c : cases) {
    MakeArchive(c.kind, kDocs + "/a.zip");
    const auto got = Call("POST", "/api/domains/1/files/unzip", bob_,
                          R"({"item_id":"a.zip","folder_id":"","name":"out"})");
    EXPECT_EQ(got.status, 400) << c.kind;
    EXPECT_EQ(got.body, Failure(std::string("extraction cancelled: ") + c.text)) << c.kind;
    EXPECT_FALSE(fs::exists(kDocs + "/out")) << c.kind;
    EXPECT_FALSE(fs::exists(kSite + "/x") || fs::exists("/x")) << c.kind;
  }

  // A tree with blanks, non-ASCII names and an empty folder, zipped by the host.
  const std::string tree = "/srv/yolvanex/tree";
  Output("mkdir -p '" + tree + "/a b/caf\xc3\xa9' '" + tree + "/empty' && printf one > '" + tree +
         "/a b/x y.txt' && head -c 300000 /dev/urandom > '" + tree + "/a b/caf\xc3\xa9/r.bin'");
  Output("cd " + tree + " && zip -qr " + kDocs + "/host.zip .");
  const auto extracted = Call("POST", "/api/files/unzip", admin_,
                              R"({"item_id":"a.example/public_html/host.zip",)"
                              R"("folder_id":"a.example/public_html","name":"host"})");
  ASSERT_EQ(extracted.status, 200) << extracted.body;
  EXPECT_EQ(Output("diff -r " + tree + " " + kDocs + "/host && echo same"), "same\n");
  EXPECT_EQ(Output("stat -c '%a %U' " + kDocs + "/host/empty '" + kDocs + "/host/a b/x y.txt'"),
            "750 a_site\n644 a_site\n");
}

// Nesting is bounded: an archive whose entries nest deeper than a walk may
// go is refused before anything is made, one at the limit extracts whole,
// and a deeper tree a hosting user made with their own tools stops the
// repair walk; each time the host lock goes with the request.
TEST_F(SiteFilesDaemonTest, DeepArchivesAndTreesAreRefusedAndTheHostLockGoes) {
  const auto zip = [&](const std::string& script, const std::string& path) {
    Output(
        "/usr/bin/python3 -c \"import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n" +
        script + "\" " + path);
  };
  zip("    z.writestr('d/' * 800 + 'f', 'deep')", kDocs + "/deep.zip");
  const auto refused = Call("POST", "/api/domains/1/files/unzip", bob_,
                            R"({"item_id":"deep.zip","folder_id":"","name":"out"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Failure("archive entries nest deeper than 256 levels"));
  EXPECT_FALSE(fs::exists(kDocs + "/out"));
  EXPECT_EQ(Call("GET", "/api/domains/1/files/list", bob_).status, 200);

  // Two chains at the limit, one listed folder by folder, the other only by
  // its file.
  zip("    for i in range(1, 256): z.writestr('d/' * i, '')\n"
      "    z.writestr('d/' * 255 + 'f', 'one')\n"
      "    z.writestr('e/' * 255 + 'g', 'two')",
      kDocs + "/limit.zip");
  const auto extracted = Call("POST", "/api/domains/1/files/unzip", bob_,
                              R"({"item_id":"limit.zip","folder_id":"","name":"limit"})");
  ASSERT_EQ(extracted.status, 200) << extracted.body;
  EXPECT_EQ(json::parse(extracted.body)["data"]["entries"], 257);
  std::string deepest = kDocs + "/limit/";
  for (int i = 0; i < 255; ++i) deepest += "d/";
  EXPECT_EQ(Output("cat " + deepest + "f && stat -c ' %a %U' " + deepest + "f " + deepest),
            "one 644 a_site\n 750 a_site\n");

  // 300 levels made on disk: the repair stops at the limit, having changed
  // what lay above it.
  std::string chain = kDocs + "/chain";
  for (int i = 0; i < 300; ++i) chain += "/c";
  fs::create_directories(chain);
  const auto repair = Call("POST", "/api/domains/1/files/permissions", bob_,
                           R"({"item_ids":["chain"],"repair":true,"recursive":true})");
  EXPECT_EQ(repair.status, 500);
  EXPECT_EQ(repair.body, Failure("0 selection(s) completed; permission change failed: folders "
                                 "below " +
                                 kDocs + "/chain nest deeper than 256 levels"));
  EXPECT_EQ(Output("stat -c %U " + kDocs + "/chain/c"), "a_site\n");
  EXPECT_EQ(Call("GET", "/api/domains/1/files/list", bob_).status, 200);
}

// The connection's end is the request's: the extraction stops at the next
// entry and its folder goes.
TEST_F(SiteFilesDaemonTest, AClientLeavingMidExtractionLeavesNoFolder) {
  // 200 entries of 1 MiB of zeros: quick to send, long to write.
  Output(
      "/usr/bin/python3 -c \"import zipfile,sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(200): z.writestr('part-%03d' % i, bytes(1 << 20))\" " +
      kDocs + "/big.zip");
  auto client = http::testing::Client::Dial(port_, {.enabled = true});
  ASSERT_TRUE(client) << client.error().message();
  const std::string body = R"({"item_id":"big.zip","folder_id":"","name":"big"})";
  ASSERT_TRUE((*client)->Send(
      "POST /api/domains/1/files/unzip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCookie: __Host-yolvanex_session=" + bob_.cookie + "\r\nX-Yolvanex-CSRF: " + bob_.csrf +
      "\r\n\r\n" + body));
  const std::string folder = kDocs + "/big";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  while (::lstat(folder.c_str(), &st) != 0 && std::chrono::steady_clock::now() < give_up) {
  }
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << "the extraction never began";
  // Until it is done, the folder is root's alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  client->reset();

  while (fs::exists(folder) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(folder)) << "the extraction ran on after its client left";
  // The host lock went with the request.
  EXPECT_EQ(Call("GET", "/api/domains/1/files/list", bob_).status, 200);
}

}  // namespace
}  // namespace yolvanex::cmd
