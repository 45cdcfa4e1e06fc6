/*
 * Prepares everything a website handler needs and calls the handlers in process, without a
 * listening server. SetUp opens and migrates the databases, points both handlers at them, seeds
 * user 1, places the files a site creation expects and registers the systemctl answers. Only after
 * that can a test create a site. Call then turns a handler method, path values and a body into an
 * Answer, and the remaining helpers read back what the handlers stored. A derived fixture must run
 * this SetUp first and stop if it was skipped.
 */
#pragma once

// A website created by the real handler on a sandboxed host (real account
// tools, real site tree; the service manager and the web server's test are
// recording fakes), and calls of the website handlers against it. The file
// history lives under a root of its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity.h"
#include "core/json.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/websites/handlers.h"
#include "http/recorder.h"
#include "installer/config_history.h"
#include "installer/webserver/web_server_config.h"
#include "sandbox/sandbox.h"
#include "support/premade_tls.h"

namespace yolvanex::handlers::testing {

inline constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";
inline constexpr std::string_view kHistoryRoot = "/var/lib/yolvanex/history-under-test";
inline constexpr std::string_view kOLS = "/usr/local/lsws/bin/openlitespeed";
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
// Tied to the domain that CreateSite uses; a site created under another name has a different file.
inline constexpr std::string_view kVhost = "/usr/local/lsws/conf/yolvanex-managed/example.com.conf";

inline void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened yields an empty string, so a missing file and an empty one look the
// same to the caller.
inline std::string Slurp(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the body both parsed and raw, since parsing loses the exact text. error() is empty when an
// object has no such key. data() returns a reference, so the Answer must outlive its use.
struct Answer {
  int code = 0;
  core::Json body;
  std::string raw;
  std::string cache_control;

  std::string error() const { return body.value("error", std::string()); }
  const core::Json& data() const { return body["data"]; }
};

using Route = void (WebHandler::*)(http::ResponseWriter&, http::Request&);

class SiteHostTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", std::string(kHistoryRoot).c_str(), 1);
    auto m = db::NewManager(kStoreDir);
    ASSERT_TRUE(m) << m.error().message();
    // The manager is moved to its final place before the handlers take pointers into it; pointers
    // taken from m would not refer to the stores kept here.
    stores_.emplace(std::move(*m));
    ASSERT_TRUE(stores_->MigrateAll());
    dash_.SystemDB = &stores_->System();
    web_.SystemDB = &stores_->System();
    web_.WebDB = &stores_->Web();
    web_.Dash = &dash_;
    // Id 1 matches the identity that Call attaches to each request.
    ASSERT_TRUE(System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'yol_spark', 'x', "
        "'admin')"));
    // A check like installedSitePHP wants only a regular file with an execute bit, so an empty one
    // will do. A newly written file has no such bit, hence the chmod that follows.
    WriteFile("/opt/yolvanex/php/8.4/bin/lsphp", "");
    ::chmod("/opt/yolvanex/php/8.4/bin/lsphp", 0755);
    // The web server's default pair, which a site reconcile would otherwise
    // make with a new RSA key.
    yolvanex::testing::PlacePremadeTLS(std::string(installer::kWebTLSCertPath),
                                       std::string(installer::kWebTLSKeyPath));
    WriteFile("/usr/local/lsws/conf/httpd_config.conf", "serverName test\n");
    AnswerSiteStarts();
  }

  // The variable belongs to the whole process and would reach later tests. This also runs after a
  // skipped SetUp, where unsetting it does no harm.
  void TearDown() override { ::unsetenv("YOLVANEX_CONFIG_HISTORY_DIR"); }

  // Starting the service of website 1 or 2 leaves its socket listening.
  void AnswerSiteStarts() {
    for (std::string id : {"1", "2"}) {
      const std::string unit = "yolvanex-site-" + id + ".service";
      const auto listen = sandbox::FakeEffect::Listen("/run/yolvanex-site-" + id + "/php.sock");
      // Both forms of starting a unit get the same effect, so a caller finds the socket whichever
      // one was used.
      sandbox::Answer(kSystemctl, {.args = {"enable", "--now", unit}, .effects = {listen}});
      sandbox::Answer(kSystemctl, {.args = {"start", unit}, .effects = {listen}});
    }
  }

  // Usable only once SetUp has filled stores_.
  db::DB& Web() { return stores_->Web(); }
  db::DB& System() { return stores_->System(); }

  // The handler called as user 1 with `role`, `{id}` 1 unless given.
  Answer Call(Route route, std::string_view method, std::map<std::string, std::string> values,
              std::string body = {}, std::string_view role = "admin") {
    http::ResponseRecorder w;
    // The path is fixed, because no router reads it: the handler takes its id from the path values
    // set below.
    auto r = http::NewRequest(method, "/api/domains/1", std::move(body));
    // Keeps an id the caller passed, even an invalid one such as x1, and fills in 1 only when
    // there is none.
    values.try_emplace("id", "1");
    for (const auto& [key, value] : values) r.SetPathValue(key, value);
    auth::SetRequestIdentity(r,
                             {.claims = auth::SessionClaims(1, "yol_spark", role, 4'000'000'000)});
    (web_.*route)(w, r);
    Answer a{
        .code = w.code(), .raw = w.body(), .cache_control = w.result_header().Get("Cache-Control")};
    // A body that is not JSON leaves a null value here, with the text still in raw.
    a.body = core::ParseJSON(w.body()).value_or(core::Json());
    return a;
  }

  Answer Create(std::string_view domain) {
    // The domain is inserted without escaping, so it must not contain quotes or backslashes.
    return Call(&WebHandler::CreateDomain, "POST", {},
                R"({"dns":false,"domain":")" + std::string(domain) + "\"}");
  }

  // Must be the first site created, because Runtime and the default id in Call both expect it to
  // be row 1.
  void CreateSite() {
    Answer created = Create("example.com");
    ASSERT_EQ(created.code, 200) << created.raw;
  }

  std::string Runtime() {
    return db::testing::One(Web(), "SELECT runtime_username FROM domains WHERE id = 1");
  }

  std::vector<installer::ConfigFileVersion> History(std::string_view path) {
    auto h = installer::ConfigFileHistory(path);
    // A failed read marks the test as failed but does not end it; the caller goes on with an empty
    // list.
    EXPECT_TRUE(h) << h.error().message();
    return h.value_or(std::vector<installer::ConfigFileVersion>{});
  }

  // The statuses of the events of the newest version with that action.
  std::vector<std::string> EventsOf(std::string_view path,
                                    std::initializer_list<std::string_view> actions) {
    std::vector<std::string> out;
    for (const auto& v : History(path)) {
      // Takes the first match and stops, so the result is the newest only if History lists newest
      // first. No match, or a match without events, gives an empty list.
      if (std::find(actions.begin(), actions.end(), v.action) == actions.end()) continue;
      for (const auto& e : v.events) out.push_back(e.status);
      break;
    }
    return out;
  }

  // Declared before the handlers and therefore destroyed after them, as they hold raw pointers
  // into it.
  std::optional<db::Manager> stores_;
  DashboardHandler dash_;
  WebHandler web_;
};

}  // namespace yolvanex::handlers::testing
