// Maintenance mode, the PHP runtime and the reverse proxy of a website
// created on a sandboxed host: each change made in the store, carried to the
// host, and put back when the host step fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/test_support.h"
#include "handlers/websites/site_host_fixture.h"
#include "installer/reverse_proxy.h"

namespace yolvanex::handlers::testing {
namespace {

using db::testing::One;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the website handlers against a store and a sandboxed host whose commands give scripted
// answers, then checks the answer, the row, the files and the commands that were run. Each test
// creates a site and builds on the state its earlier steps left, so the steps cannot be reordered
// freely. A host step that fails once lets the undo succeed, while one that keeps failing breaks
// the undo too, and the error texts must tell the two apart.
constexpr std::string_view kProxyConf =
    "/usr/local/lsws/conf/yolvanex-managed/example.com.d/reverse-proxy.conf";
// Settings that pass the checks: a loopback address with a port in the allowed range. The proxy
// test copies them and changes only the upstream.
const installer::ReverseProxy kLoopbackApp{
    .enabled = true, .path = "/app/", .upstream = "http://127.0.0.1:3000"};

// Thin wrappers that send one request each. The default id of 1 is the website made by CreateSite,
// and other ids reach rows a test inserted itself.
class SiteControlsHostTest : public SiteHostTest {
 protected:
  Answer Controls() { return Call(&WebHandler::GetSiteControls, "GET", {}); }
  Answer SetMaintenance(core::Json body, std::string id = "1") {
    return Call(&WebHandler::SetSiteMaintenance, "PUT", {{"id", id}}, body.dump());
  }
  Answer PHP() { return Call(&WebHandler::GetPHP, "GET", {}); }
  Answer SetPHP(core::Json body, std::string id = "1") {
    return Call(&WebHandler::UpdatePHP, "PUT", {{"id", id}}, body.dump());
  }
  Answer Proxy() { return Call(&WebHandler::GetReverseProxy, "GET", {}); }
  Answer SaveProxy(const installer::ReverseProxy& s, int64_t revision, bool validate_only = false) {
    // The revision and the dry-run flag sit beside the settings in one flat object, which is the
    // shape the handler reads.
    core::Json body = s;
    body["revision"] = revision;
    body["validate_only"] = validate_only;
    return Call(&WebHandler::SaveReverseProxy, "PUT", {}, body.dump());
  }
  // The number of the newest saved settings in the snippet's history (the
  // reconcile records its own versions after it).
  int NewestCandidate() {
    // Returning the first match relies on the history being listed newest first. A result of 0
    // means no settings were recorded.
    for (const auto& v : History(kProxyConf)) {
      if (v.action == "proxy_settings") return v.version;
    }
    return 0;
  }
  std::string Row(std::string_view sql) { return One(Web(), sql); }
  std::string Audits(std::string_view action) {
    return One(System(), "SELECT COUNT(*) FROM audit_logs WHERE action = ?", std::string(action));
  }
  // The web server's test fails for the next `times` calls (0: every call).
  void FailTests(int times) {
    // Only calls with -t are refused; other calls of the same program keep their answers.
    sandbox::Answer(kOLS,
                    {.args = {"-t"}, .out = "[ERROR] refused\n", .exit_code = 1, .times = times});
  }
};

TEST_F(SiteControlsHostTest, MaintenanceIsRevisedAppliedAndPutBackWhenTheReconcileFails) {
  CreateSite();
  // A new site counts as applied although nothing was switched: the flag is off and the vhost file
  // has no marker, so the two agree.
  EXPECT_EQ(Controls().data(), core::Json::parse(R"({"maintenance":false,"revision":0,)"
                                                 R"("applied":true,"supported":true,)"
                                                 R"("status":"active"})"));
  Answer on = SetMaintenance({{"maintenance", true}, {"revision", 0}});
  ASSERT_EQ(on.code, 200) << on.raw;
  EXPECT_EQ(on.data()["revision"], 1);
  EXPECT_EQ(on.data()["maintenance"], true);
  EXPECT_EQ(on.data()["applied"], true);
  EXPECT_THAT(Slurp(kVhost), HasSubstr("# yolvanex maintenance enabled"));
  EXPECT_EQ(Audits("maintenance_on"), "1");

  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  // The switch above moved the revision to 1, so 0 is now stale. The other two bodies each lack
  // one field and must not be read as false or 0.
  const std::vector<Case> cases = {
      {R"({"maintenance":false,"revision":0})", 409,
       "website controls changed; refresh before trying again"},
      {R"({"maintenance":false})", 400, "maintenance and revision are required"},
      {R"({"revision":1})", 400, "maintenance and revision are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call(&WebHandler::SetSiteMaintenance, "PUT", {}, c.body);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.error(), c.error);
  }

  // A refused test: the row goes back and the second reconcile re-applies it.
  const size_t tests = sandbox::CallLines(kOLS).size();
  // One refusal hits the reconcile of the switch and is used up before the reconcile of the undo.
  FailTests(1);
  Answer refused = SetMaintenance({{"maintenance", false}, {"revision", 1}});
  EXPECT_EQ(refused.code, 500);
  EXPECT_THAT(refused.error(), StartsWith("maintenance change failed: "));
  EXPECT_THAT(refused.error(), Not(HasSubstr("administrator attention")));
  // Flag and revision are both back, so the next request can send revision 1 again.
  EXPECT_EQ(Row("SELECT maintenance || '/' || revision FROM site_controls"), "1/1");
  // Two more test runs: the refused one and the one made by the undo.
  EXPECT_EQ(sandbox::CallLines(kOLS).size(), tests + 2);
  EXPECT_THAT(Slurp(kVhost), HasSubstr("# yolvanex maintenance enabled"));

  // Now the undo's reconcile is refused as well. The row still returns to 1/1, because it is
  // restored before the host is tried.
  FailTests(0);
  Answer stuck = SetMaintenance({{"maintenance", false}, {"revision", 1}});
  EXPECT_EQ(stuck.code, 500);
  EXPECT_THAT(stuck.error(), EndsWith("; rollback needs administrator attention"));
  EXPECT_EQ(Row("SELECT maintenance || '/' || revision FROM site_controls"), "1/1");

  ASSERT_TRUE(Web().Exec("UPDATE domains SET status = 'suspended' WHERE id = 1"));
  // The vhost file still holds the marker and the flag is on, yet a suspended website is reported
  // as not applied.
  EXPECT_EQ(Controls().data()["applied"], false);
  ASSERT_TRUE(
      Web().Exec("UPDATE domains SET status = 'active', runtime_username = NULL, document_root = "
                 "'/home/owner/sites/example.com/public_html' WHERE id = 1"));
  // The revision sent is current, so the 409 can only come from the missing runtime and the old
  // document root.
  Answer legacy = SetMaintenance({{"maintenance", false}, {"revision", 1}});
  EXPECT_EQ(legacy.code, 409);
  EXPECT_EQ(legacy.error(), "maintenance requires an active, provisioned isolated website");
  Answer legacy_restart = Call(&WebHandler::RestartSitePHP, "POST", {});
  EXPECT_EQ(legacy_restart.code, 409);
  EXPECT_EQ(legacy_restart.error(), "restart requires an active dedicated runtime");
  EXPECT_EQ(Call(&WebHandler::GetSiteControls, "GET", {{"id", "7"}}).error(), "website not found");
}

TEST_F(SiteControlsHostTest, PHPIsRestartedAndChangedOnlyToAnInstalledBuild) {
  CreateSite();
  Answer restarted = Call(&WebHandler::RestartSitePHP, "POST", {});
  ASSERT_EQ(restarted.code, 200) << restarted.raw;
  EXPECT_EQ(restarted.data(), core::Json({{"status", "restarted"}}));
  // The restart shows up as a stop and a start of the site's unit. Contains checks that both were
  // run, not their order.
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("stop yolvanex-site-1.service"));
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("start yolvanex-site-1.service"));
  EXPECT_EQ(Audits("restart_php"), "1");

  WriteFile("/opt/yolvanex/php/8.3/bin/lsphp", "");
  ::chmod("/opt/yolvanex/php/8.3/bin/lsphp", 0644);
  // The 8.3 binary exists but has mode 0644, so 8.3 is listed as supported but not as available,
  // and choosing it is refused below.
  EXPECT_EQ(PHP().data(), core::Json::parse(R"({"php_version":"8.4",)"
                                            R"("supported":["8.2","8.3","8.4"],)"
                                            R"("available":["8.4"]})"));
  Answer missing = SetPHP({{"php_version", "8.3"}});
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.error(), "selected PHP runtime is not installed");

  ::chmod("/opt/yolvanex/php/8.3/bin/lsphp", 0755);
  // Clears the calls recorded so far, so the start found below belongs to the change and not to
  // the restart; the start answers are then set up again.
  sandbox::Reset();
  AnswerSiteStarts();
  // The stored version is 8.4, yet an empty expected version is accepted: it means that the caller
  // expects nothing in particular.
  Answer changed = SetPHP({{"php_version", "8.3"}, {"expected_version", ""}});
  ASSERT_EQ(changed.code, 200) << changed.raw;
  EXPECT_EQ(changed.data(), core::Json({{"php_version", "8.3"}}));
  EXPECT_THAT(sandbox::CallLines(kSystemctl), Contains("start yolvanex-site-1.service"));
  EXPECT_EQ(Row("SELECT php_version FROM domains WHERE id = 1"), "8.3");
  // The unit file must name the new build, since the row alone would not change what the service
  // starts.
  EXPECT_THAT(Slurp("/etc/systemd/system/yolvanex-site-1.service"),
              HasSubstr("/opt/yolvanex/php/8.3/bin/lsphp"));

  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  // With 8.3 stored, expecting 8.2 is a conflict; 7.4 is outside the supported list; the last body
  // is not valid JSON.
  const std::vector<Case> cases = {
      {R"({"php_version":"8.4","expected_version":"8.2"})", 409,
       "PHP version changed; refresh before trying again"},
      {R"({"php_version":"7.4"})", 400, "unsupported PHP version"},
      {R"([)", 400, "invalid request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call(&WebHandler::UpdatePHP, "PUT", {}, c.body);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.error(), c.error);
  }
  // With the record cleared, an empty call list proves that choosing the current version touches
  // nothing on the host.
  sandbox::Reset();
  Answer same = SetPHP({{"php_version", "8.3"}, {"expected_version", "8.3"}});
  EXPECT_EQ(same.code, 200);
  EXPECT_TRUE(sandbox::Calls().empty());

  // A start that fails once: the previous version is started again.
  sandbox::Answer(kSystemctl, {.args = {"start", "yolvanex-site-1.service"},
                               .err = "unit failed",
                               .exit_code = 1,
                               .times = 1});
  // Set up after the single failure, so the first start fails and the start of the previous
  // version can succeed.
  AnswerSiteStarts();
  Answer failed = SetPHP({{"php_version", "8.4"}});
  EXPECT_EQ(failed.code, 500);
  EXPECT_THAT(failed.error(), HasSubstr("unit failed"));
  EXPECT_THAT(failed.error(), Not(HasSubstr("administrator attention")));
  // Row and unit file must both be back on 8.3; if only one returned, the store and the service
  // would disagree.
  EXPECT_EQ(Row("SELECT php_version FROM domains WHERE id = 1"), "8.3");
  EXPECT_THAT(Slurp("/etc/systemd/system/yolvanex-site-1.service"),
              HasSubstr("/opt/yolvanex/php/8.3/bin/lsphp"));

  sandbox::Reset();
  // Without a limit on the number of failures, going back to the old version fails too. The row is
  // still expected to return to 8.3.
  sandbox::Answer(kSystemctl, {.args = {"start"}, .err = "unit failed", .exit_code = 1});
  Answer down = SetPHP({{"php_version", "8.4"}});
  EXPECT_EQ(down.code, 500);
  EXPECT_THAT(down.error(), EndsWith("; rollback needs administrator attention"));
  EXPECT_EQ(Row("SELECT php_version FROM domains WHERE id = 1"), "8.3");

  // A legacy website has no service of its own: row and configuration only.
  sandbox::Reset();
  const std::string legacy_root = "/home/legacy/sites/legacy.example/public_html";
  std::filesystem::create_directories(legacy_root);
  // The row names no runtime user and its root lies under a home directory, which makes it a
  // website of the older layout.
  ASSERT_TRUE(Web().Exec(
      "INSERT INTO domains (id, domain, document_root, owner_username, user_id, php_version) "
      "VALUES (5, 'legacy.example', ?, 'legacy', 1, '8.4')",
      legacy_root));
  Answer legacy = SetPHP({{"php_version", "8.3"}}, "5");
  ASSERT_EQ(legacy.code, 200) << legacy.raw;
  EXPECT_EQ(Row("SELECT php_version FROM domains WHERE id = 5"), "8.3");
  // ElementsAre allows no other call: the web server restarts once and no site unit is stopped or
  // started.
  EXPECT_THAT(sandbox::CallLines(kSystemctl), ElementsAre("restart lsws"));
}

TEST_F(SiteControlsHostTest, ProxySettingsAreCheckedTestedInMemoryAppliedAndPutBack) {
  CreateSite();
  Answer none = Proxy();
  ASSERT_EQ(none.code, 200) << none.raw;
  EXPECT_EQ(none.cache_control, "no-store");
  core::Json shown = none.data();
  ASSERT_TRUE(shown["history"].is_array());
  // The history depends on what site creation recorded, so it is only checked to be an array and
  // removed before the exact comparison.
  shown.erase("history");
  EXPECT_EQ(shown, core::Json::parse(R"({"enabled":false,"path":"/","upstream":"","revision":0,)"
                                     R"("config_path":")" +
                                     std::string(kProxyConf) + R"("})"));

  installer::ReverseProxy panel = kLoopbackApp;
  // The address is loopback and the port is in range, so the refusal rests on this being the
  // panel's own port.
  panel.upstream = "http://127.0.0.1:8090";
  Answer refused = SaveProxy(panel, 0);
  EXPECT_EQ(refused.code, 400);
  // A refused candidate is recorded as well, and its number has to appear in the error so that the
  // user can find it again.
  const int refused_v = History(kProxyConf).front().version;
  EXPECT_EQ(refused.error(), "V" + std::to_string(refused_v) +
                                 ": use a loopback IP and port 1024–65535, excluding the panel "
                                 "port 8090 (candidate retained)");
  EXPECT_EQ(History(kProxyConf).front().content,
            R"({"enabled":true,"path":"/app/","upstream":"http://127.0.0.1:8090"})");
  // The refused settings stay in the history only; no row was stored, so the revision is still 0
  // for the saves below.
  EXPECT_EQ(Row("SELECT COUNT(*) FROM site_reverse_proxy"), "0");
  EXPECT_THAT(EventsOf(kProxyConf, {"proxy_settings"}), ElementsAre("text_failed"));

  // A dry run: the test sees the snippet, the store never does.
  ASSERT_TRUE(
      Web().Exec("CREATE TRIGGER no_proxy_write BEFORE INSERT ON site_reverse_proxy "
                 "BEGIN SELECT RAISE(ABORT, 'site_reverse_proxy written'); END"));
  // The snippet is in place only while the test runs, so the scripted answer copies it at that
  // moment. The copy is what shows that the candidate itself was tested.
  sandbox::Answer(kOLS, {.args = {"-t"},
                         .times = 1,
                         .effects = {sandbox::FakeEffect::Run(
                             {"cp", std::string(kProxyConf), "/srv/yolvanex/seen.conf"})}});
  const std::string before = Slurp(kProxyConf);
  const size_t systemctl_calls = sandbox::CallLines(kSystemctl).size();
  Answer dry = SaveProxy(kLoopbackApp, 0, true);
  ASSERT_EQ(dry.code, 200) << dry.raw;
  EXPECT_EQ(dry.data()["message"], "V" + std::to_string(NewestCandidate()) +
                                       " passed OpenLiteSpeed -t. Temporary settings restored; "
                                       "server was not restarted.");
  EXPECT_THAT(Slurp("/srv/yolvanex/seen.conf"), HasSubstr("127.0.0.1:3000"));
  // After the dry run the snippet is byte for byte the earlier one, and the unchanged systemctl
  // count shows that nothing was restarted.
  EXPECT_EQ(Slurp(kProxyConf), before);
  EXPECT_EQ(sandbox::CallLines(kSystemctl).size(), systemctl_calls);
  EXPECT_THAT(EventsOf(kProxyConf, {"proxy_settings"}), ElementsAre("text_passed", "check_passed"));
  // The trigger aborts each insert into the table, so the real save below would fail if it stayed.
  ASSERT_TRUE(Web().Exec("DROP TRIGGER no_proxy_write"));

  // Revision 0 is still right, because the dry run stored nothing; this first real save raises it
  // to 1.
  Answer saved = SaveProxy(kLoopbackApp, 0);
  ASSERT_EQ(saved.code, 200) << saved.raw;
  EXPECT_EQ(saved.data()["revision"], 1);
  EXPECT_EQ(saved.data()["upstream"], "http://127.0.0.1:3000");
  EXPECT_THAT(Slurp(kProxyConf), HasSubstr("127.0.0.1:3000"));
  // The same text check comes first as in the dry run, but the record ends in "applied" where the
  // dry run ended in "check_passed".
  EXPECT_THAT(EventsOf(kProxyConf, {"proxy_settings"}), ElementsAre("text_passed", "applied"));

  // An apply refused once is undone; refused always, the undo fails too.
  installer::ReverseProxy other = kLoopbackApp;
  other.upstream = "http://127.0.0.1:4000";
  FailTests(1);
  Answer undone = SaveProxy(other, 1);
  // The status tells the outcomes apart: 400 when the previous settings are back, and 500 further
  // down when the recovery failed too.
  EXPECT_EQ(undone.code, 400);
  EXPECT_THAT(undone.error(), HasSubstr(" apply failed; previous settings restored: "));
  // The upstream and the revision are read together, so an undo that restored the address but left
  // the revision raised would be noticed.
  EXPECT_EQ(Row("SELECT upstream || ' ' || revision FROM site_reverse_proxy"),
            "http://127.0.0.1:3000 1");
  EXPECT_THAT(EventsOf(kProxyConf, {"proxy_settings"}),
              ElementsAre("text_passed", "apply_failed", "recovered"));
  FailTests(0);
  Answer lost = SaveProxy(other, 1);
  EXPECT_EQ(lost.code, 500);
  EXPECT_THAT(lost.error(), HasSubstr(" apply failed: "));
  EXPECT_THAT(lost.error(), HasSubstr("; recovery failed: "));

  struct Case {
    std::string name;
    std::string body;
    std::string role;
    int code;
    std::string error;
  };
  // The long path alone has 16400 characters, which puts that body above 16 KiB (16384 bytes), and
  // it is answered like a missing field. The last body is incomplete as well, but the role check
  // comes first and gives 403.
  const std::vector<Case> cases = {
      {"stale revision", R"({"enabled":false,"path":"/","upstream":"","revision":0})", "admin", 409,
       "proxy settings changed; reload before saving"},
      {"no revision", R"({"enabled":false})", "admin", 400,
       "proxy settings and revision are required"},
      {"too large", R"({"revision":1,"path":")" + std::string(16400, 'a') + "\"}", "admin", 400,
       "proxy settings and revision are required"},
      {"not an administrator", R"({"revision":1})", "user", 403,
       "website configuration editors are administrator-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(&WebHandler::SaveReverseProxy, "PUT", {}, c.body, c.role);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.error(), c.error);
  }
}

}  // namespace
}  // namespace yolvanex::handlers::testing
