// The site configuration editor over a website created on a sandboxed host:
// its three texts read, checked, tested, applied, undone and recorded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/test_support.h"
#include "handlers/websites/site_host_fixture.h"
#include "installer/digest.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers::testing {
namespace {

namespace fs = std::filesystem;
using db::testing::One;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The site directory is named after the domain here; the restore test depends on its difference
// from the numbered form.
constexpr std::string_view kSite = "/srv/yolvanex/sites/example.com";
constexpr std::string_view kHtaccess = "/srv/yolvanex/sites/example.com/public_html/.htaccess";
constexpr std::string_view kPHPINI = "/srv/yolvanex/sites/example.com/etc/php.ini";
// The include that holds the custom directives. The editor's vhost candidates are looked up in the
// history of this file, not of the generated one.
constexpr std::string_view kCustom =
    "/usr/local/lsws/conf/yolvanex-managed/example.com.d/custom.conf";

// Wraps the editor's routes for website 1, so a test names just the kind and the body. Each test
// creates its own website first.
class SiteConfigHostTest : public SiteHostTest {
 protected:
  // An empty kind or version is left out of the path values instead of being passed as "", as for
  // a route without that part. The id defaults to "1", the first website created in a test.
  Answer Call(Route route, std::string_view method, std::string_view kind, std::string body = {},
              std::string_view version = {}, std::string_view id = "1") {
    std::map<std::string, std::string> values = {{"id", std::string(id)}};
    if (!kind.empty()) values["kind"] = kind;
    if (!version.empty()) values["version"] = version;
    return SiteHostTest::Call(route, method, std::move(values), std::move(body));
  }

  Answer Get(std::string_view kind) { return Call(&WebHandler::GetSiteConfiguration, "GET", kind); }
  Answer Put(std::string_view kind, core::Json body) {
    return Call(&WebHandler::SaveSiteConfiguration, "PUT", kind, body.dump());
  }
  // Saves `content` against the current revision.
  Answer Save(std::string_view kind, std::string_view content, bool validate_only = false) {
    // The revision comes from a GET made at this moment, so the save can't be stale. That GET also
    // takes a snapshot, which records a pending outside change before the save.
    return Put(kind, {{"content", content},
                      {"revision", Get(kind).data()["revision"]},
                      {"validate_only", validate_only}});
  }

  // The newest candidate of the editor in the file's history (imports and
  // the reconcile's own versions come after it).
  installer::ConfigFileVersion Candidate(std::string_view path) {
    // Relies on the history listing newest first: the first match is the newest candidate.
    for (auto& v : History(path)) {
      if (v.action == "save" || v.action == "restore" || v.action == "reset") return v;
    }
    return {};
  }

  // The statuses of the newest candidate's events, in order.
  std::vector<std::string> NewestEvents(std::string_view path) {
    // Names the same three actions as Candidate, so both look at the same version.
    return EventsOf(path, {"save", "restore", "reset"});
  }

  // Returns the first value as text, whatever the query selects, so results are compared with
  // strings such as "1".
  std::string Count(std::string_view sql) { return One(Web(), sql); }
};

// Covers the snapshots taken at creation, the exact form of the answers, and the rule that reads
// and reconciles add no versions while a real change adds one.
TEST_F(SiteConfigHostTest, CreationRecordsEveryKindAndTheEditorAddsOnlyRealChanges) {
  CreateSite();
  for (std::string kind : {"vhost", "htaccess", "php"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(One(Web(), "SELECT COUNT(*) FROM site_config_defaults WHERE kind = ?", kind), "1");
    // group_concat shows the number and the kind of rows at once: a second version would read
    // "initial,external".
    EXPECT_EQ(
        One(Web(), "SELECT group_concat(action) FROM site_config_versions WHERE kind = ?", kind),
        "initial");
    // Joins on the kind alone, which is enough while there is one website with one version of each
    // kind.
    EXPECT_EQ(One(Web(),
                  "SELECT c.version_id = v.id FROM site_config_current c JOIN "
                  "site_config_versions v ON v.kind = c.kind WHERE c.kind = ?",
                  kind),
              "1");
  }
  // The import key contains the version's row id, so it is read from the store instead of being
  // assumed.
  const std::string htaccess_vid =
      One(Web(), "SELECT id FROM site_config_versions WHERE kind = 'htaccess'");
  std::vector<std::string> imported;
  for (const auto& v : History(kHtaccess)) {
    imported.push_back(v.action + (v.exists ? "" : " (absent)"));
  }
  // A superset match, because the file's history may also hold records that did not come from the
  // store. Both imports are marked absent, as a new website has no .htaccess.
  EXPECT_THAT(imported,
              ::testing::IsSupersetOf({std::string("sqlite_default:1:htaccess (absent)"),
                                       "sqlite_version:" + htaccess_vid + ":initial (absent)"}));

  Answer htaccess = Get("htaccess");
  ASSERT_EQ(htaccess.code, 200) << htaccess.body.dump();
  EXPECT_EQ(htaccess.cache_control, "no-store");
  const core::Json& h = htaccess.data();
  EXPECT_EQ(h["content"], "");
  // The hash covers the existence flag as well as the text: "false:" is a missing file, while the
  // empty but present vhost text below hashes "true:".
  EXPECT_EQ(h["revision"], installer::Sha256Hex("false:"));
  EXPECT_EQ(h["path"], kHtaccess);
  // The key is left out entirely for a kind with no generated file, not sent as null.
  EXPECT_FALSE(h.contains("effective"));
  EXPECT_TRUE(h["previous"].is_null());
  EXPECT_EQ(h["default"]["content"], "");
  EXPECT_EQ(h["default"]["exists"], false);
  EXPECT_THAT(h["default"]["created_at"].get<std::string>(), ::testing::EndsWith("Z"));
  ASSERT_EQ(h["versions"].size(), 1u);
  EXPECT_EQ(h["versions"][0]["id"], h["current_version_id"]);
  // Only a restored version names a source.
  EXPECT_TRUE(h["versions"][0]["source_version_id"].is_null());
  // Collected in the order of the answer, so the check below fixes the order of the keys as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : h.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("content", "revision", "path", "previous", "default",
                                           "versions", "current_version_id", "file_history"));

  Answer vhost = Get("vhost");
  ASSERT_EQ(vhost.code, 200) << vhost.body.dump();
  EXPECT_EQ(vhost.data()["revision"], installer::Sha256Hex("true:"));
  // For a vhost the editable text is the custom part, while effective and path describe the
  // generated file.
  EXPECT_EQ(vhost.data()["effective"], Slurp(kVhost));
  EXPECT_EQ(vhost.data()["path"], kVhost);
  // The factory part of the generated file is what comes before the custom
  // directives.
  const std::string factory = vhost.data()["default"]["effective"];
  EXPECT_FALSE(factory.empty());
  // The generated file has to begin with the factory part followed directly by the marker line, so
  // the default can be shown without the custom directives.
  EXPECT_THAT(Slurp(kVhost), StartsWith(factory + "# yolvanex custom directives\n"));

  // Reading again, and regenerating the served configuration, change
  // nothing that was recorded; the open vhost revision stays valid.
  const std::string versions = Count("SELECT COUNT(*) FROM site_config_versions");
  EXPECT_EQ(Get("htaccess").code, 200);
  // Regenerating the files must not alter the custom text, or an open editor would get a 409 on
  // its next save.
  ASSERT_TRUE(installer::ReconcileWebsites(core::Context::Background(), Web()));
  EXPECT_EQ(Get("vhost").data()["revision"], vhost.data()["revision"]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM site_config_versions"), versions);

  // A hand edit is recorded once, as a change nobody made in the editor.
  WriteFile(std::string(kHtaccess), "RewriteEngine On\n");
  EXPECT_EQ(Get("htaccess").data()["versions"][0]["action"], "external");
  // The second read finds the text already stored, so the list below still ends after one external
  // entry.
  EXPECT_EQ(Get("htaccess").code, 200);
  // User 1 created the website; 0 is what a GET passes for a change it merely found.
  EXPECT_EQ(Count("SELECT group_concat(action || ' ' || user_id) FROM site_config_versions "
                  "WHERE kind = 'htaccess' ORDER BY id"),
            "initial 1,external 0");

  // This route lists the history of the website's files together, so it takes no kind.
  Answer files = Call(&WebHandler::GetConfigFileHistory, "GET", "");
  ASSERT_EQ(files.code, 200) << files.body.dump();
  EXPECT_EQ(files.data().size(), 8u);
  EXPECT_TRUE(files.data().contains(std::string(kPHPINI)));
  EXPECT_TRUE(files.data().contains("/etc/systemd/system/yolvanex-site-1.service"));
}

// Goes from a good save to requests refused before anything is retained, then a text refused after
// it was retained, and last a check that does not apply.
TEST_F(SiteConfigHostTest, SavingChecksAppliesRecordsAndRefusesStaleOrBadRequests) {
  CreateSite();
  // Kept past the first save, so that it can serve as the stale revision later.
  const std::string opened = Get("htaccess").data()["revision"];
  // Sent with CR LF; the answer and the file both have to show a plain LF.
  Answer saved = Put("htaccess", {{"content", "RewriteEngine On\r\n"}, {"revision", opened}});
  ASSERT_EQ(saved.code, 200) << saved.body.dump();
  EXPECT_EQ(saved.data()["content"], "RewriteEngine On\n");
  EXPECT_EQ(saved.data()["versions"][0]["action"], "save");
  EXPECT_EQ(saved.data()["previous"], "");
  // quote() prints an empty text as '', which tells one row with an empty text from no rows. The
  // row holds the replaced text, not the new one.
  EXPECT_EQ(Count("SELECT group_concat(quote(content)) FROM site_config_history"), "''");
  EXPECT_EQ(Slurp(kHtaccess), "RewriteEngine On\n");
  // The website's runtime account has to own the file, not the account that wrote it.
  EXPECT_EQ(sandbox::Shell("stat -c %U " + std::string(kHtaccess)).out, Runtime() + "\n");
  EXPECT_THAT(NewestEvents(kHtaccess), ::testing::ElementsAre("text_passed", "applied"));

  // Up to date, so the cases that use it fail for their own reason and not as stale.
  const std::string current = saved.data()["revision"];
  struct Case {
    std::string name;
    core::Json body;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stale revision",
       {{"content", "RewriteEngine Off\n"}, {"revision", opened}},
       409,
       "configuration changed since you opened it; copy your edits, reload and merge before "
       "saving"},
      {"no revision",
       {{"content", "x"}},
       400,
       "revision and a save, restore or reset action are required"},
      {"unknown action",
       {{"action", "zap"}, {"revision", current}},
       400,
       "unknown configuration action"},
      {"save without content", {{"revision", current}}, 400, "content is required for saving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These requests end before a candidate is retained, so the history has to keep its length.
    const size_t candidates = History(kHtaccess).size();
    Answer a = Put("htaccess", c.body);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(History(kHtaccess).size(), candidates);
  }

  // A refused text is kept as a candidate with its failure.
  Answer refused = Save("htaccess", "php_value x 1\n");
  EXPECT_EQ(refused.code, 400);
  // The answer quotes the candidate's number, so it is read from the history rather than assumed.
  const int v = Candidate(kHtaccess).version;
  EXPECT_THAT(refused.error(), StartsWith("V" + std::to_string(v) + ": "));
  EXPECT_THAT(refused.error(), ::testing::EndsWith(" (failed candidate retained)"));
  // The apply never began, so the failed text check is the single event.
  EXPECT_THAT(NewestEvents(kHtaccess), ::testing::ElementsAre("text_failed"));
  EXPECT_EQ(Slurp(kHtaccess), "RewriteEngine On\n");

  // Checking only: for .htaccess nothing runs and nothing changes.
  const size_t host_calls = sandbox::Calls().size();
  // The host calls are counted before this request, so the comparison also covers the GET that
  // Save makes.
  Answer checked = Save("htaccess", "RewriteEngine Off\n", true);
  ASSERT_EQ(checked.code, 200) << checked.body.dump();
  EXPECT_THAT(checked.data()["message"].get<std::string>(),
              HasSubstr(" text check passed and was retained. Save & Apply performs the host "
                        "check and records its outcome."));
  EXPECT_EQ(sandbox::Calls().size(), host_calls);
  EXPECT_EQ(Slurp(kHtaccess), "RewriteEngine On\n");
}

// The faked test program answers in turn: a pass, a failed test, a failed apply whose undo passes,
// a lasting failure, and a pass after the reset. The order matters, since each step starts from
// what the one before it left.
TEST_F(SiteConfigHostTest, AVhostTestRunsTheCandidateInMemoryAndAFailedApplyIsUndone) {
  CreateSite();
  // The test must see the candidate in the include; the store never does.
  sandbox::Answer(kOLS, {.args = {"-t"},
                         .times = 1,
                         .effects = {sandbox::FakeEffect::Run(
                             {"cp", std::string(kCustom), "/srv/yolvanex/seen.conf"})}});
  // Makes an insert into this table fail, so the test request can only succeed if the candidate
  // stays out of the store, even for a moment.
  ASSERT_TRUE(
      Web().Exec("CREATE TRIGGER no_vhost_write BEFORE INSERT ON vhost_configs BEGIN "
                 "SELECT RAISE(ABORT, 'vhost_configs written'); END"));
  // Taken before the first candidate; both the test and the undone apply are compared with it.
  const std::string before = Slurp(kCustom);
  const size_t restarts = sandbox::CallLines(kSystemctl).size();
  Answer tested = Save("vhost", "rewrite {\n  enable 1\n}\n", true);
  ASSERT_EQ(tested.code, 200) << tested.body.dump();
  const int v = Candidate(kCustom).version;
  EXPECT_EQ(tested.data()["message"],
            "V" + std::to_string(v) +
                " passed OpenLiteSpeed -t. Temporary files and settings restored; server was not "
                "restarted.");
  // Looks at the copy made while the test ran, because the include itself is back to its old text
  // by now.
  EXPECT_THAT(Slurp("/srv/yolvanex/seen.conf"), HasSubstr("rewrite {\n  enable 1\n}"));
  EXPECT_EQ(Slurp(kCustom), before);
  EXPECT_EQ(sandbox::CallLines(kSystemctl).size(), restarts);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vhost_configs"), "0");
  EXPECT_THAT(NewestEvents(kCustom), ::testing::ElementsAre("text_passed", "check_passed"));
  // Has to go before the real applies below, which store the directives in this table.
  ASSERT_TRUE(Web().Exec("DROP TRIGGER no_vhost_write"));

  // times = 1 fails a single run; later runs are not affected by this answer.
  sandbox::Answer(kOLS, {.args = {"-t"}, .out = "[ERROR] bad\n", .exit_code = 1, .times = 1});
  Answer failed_test = Save("vhost", "rewrite {\n  enable 1\n}\n", true);
  EXPECT_EQ(failed_test.code, 400);
  EXPECT_THAT(failed_test.error(), HasSubstr(" host check failed; previous settings restored: "));
  // Two candidates with the same text keep separate events: the newest shows the failure and not
  // the earlier pass.
  EXPECT_THAT(NewestEvents(kCustom), ::testing::ElementsAre("text_passed", "check_failed"));

  // An apply whose test fails once is undone by the second reconcile.
  sandbox::Answer(kOLS, {.args = {"-t"}, .out = "[ERROR] bad\n", .exit_code = 1, .times = 1});
  Answer undone = Save("vhost", "rewrite {\n  enable 1\n}\n");
  EXPECT_EQ(undone.code, 400) << undone.body.dump();
  EXPECT_THAT(undone.error(), HasSubstr(" apply failed; previous configuration restored: "));
  EXPECT_THAT(NewestEvents(kCustom),
              ::testing::ElementsAre("text_passed", "apply_failed", "recovered"));
  EXPECT_EQ(Slurp(kCustom), before);
  // group_concat gives NULL when there are no rows, which coalesce turns into ''. The check
  // therefore accepts either no row or a row with an empty template, both meaning no custom
  // directives.
  EXPECT_EQ(Count("SELECT coalesce(group_concat(template), '') FROM vhost_configs"), "");

  // A test that always fails leaves both errors in the answer.
  sandbox::Answer(kOLS, {.args = {"-t"}, .out = "[ERROR] bad\n", .exit_code = 1});
  // With no times limit the failure also hits the undo, so the answer is 500 instead of 400.
  Answer lost = Save("vhost", "rewrite {\n  enable 1\n}\n");
  EXPECT_EQ(lost.code, 500);
  EXPECT_THAT(lost.error(), HasSubstr(" Recovery also failed: "));
  // "<nil>" says that the apply_failed event itself was written; only the two host steps failed.
  EXPECT_THAT(lost.error(), ::testing::EndsWith("History error: <nil>"));
  EXPECT_THAT(NewestEvents(kCustom),
              ::testing::ElementsAre("text_passed", "apply_failed", "recovery_failed"));

  // With a passing test the directives are served and recorded with the
  // generated file they gave.
  sandbox::Reset();
  // The reset above removed the lasting failure, so this save goes through the full path with a
  // passing test.
  Answer applied = Save("vhost", "rewrite {\n  enable 1\n}\n");
  ASSERT_EQ(applied.code, 200) << applied.body.dump();
  EXPECT_EQ(applied.data()["content"], "rewrite {\n  enable 1\n}\n");
  EXPECT_THAT(Slurp(kCustom), HasSubstr("enable 1"));
  EXPECT_EQ(applied.data()["effective"], Slurp(kVhost));
  // The comparison is made in SQL and returns "1" if the stored generated text equals the file
  // byte for byte.
  EXPECT_EQ(One(Web(), "SELECT effective = ? FROM site_config_versions WHERE action = 'save'",
                Slurp(kVhost)),
            "1");
  // Unlike the test request, a real apply has to restart the service.
  EXPECT_THAT(sandbox::CallLines(kSystemctl), ::testing::Contains("restart lsws"));
}

// Covers the two actions that take their text from the record, then a write refused because of the
// runtime account.
TEST_F(SiteConfigHostTest, ResetRestoreAndTheRuntimeIdentityRule) {
  CreateSite();
  ASSERT_EQ(Save("htaccess", "RewriteEngine On\n").code, 200);
  // The second round resets a file that is already absent: that has to succeed as well and give
  // the same revision.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Answer reset =
        Put("htaccess", {{"action", "reset"}, {"revision", Get("htaccess").data()["revision"]}});
    ASSERT_EQ(reset.code, 200) << reset.body.dump();
    EXPECT_FALSE(fs::exists(kHtaccess));
    EXPECT_EQ(reset.data()["revision"], installer::Sha256Hex("false:"));
  }

  // A stored php.ini of the old site directory form comes back with the
  // website's own directory.
  const std::string legacy =
      installer::DefaultSitePHPINI(1, "/srv/yolvanex/sites/site-1") + "memory_limit=256M\n";
  // Guards the test itself: if the default text did not name the directory, the rewrite would have
  // nothing to do and the later checks would prove little.
  ASSERT_THAT(legacy, HasSubstr("/srv/yolvanex/sites/site-1/"));
  // A fixed id far above the rows made at creation, so it can't collide and can be named in the
  // request.
  ASSERT_TRUE(Web().Exec(
      "INSERT INTO site_config_versions (id, domain_id, kind, content, file_exists, action, "
      "user_id) VALUES (900, 1, 'php', ?, 1, 'legacy_backup', 1)",
      legacy));
  Answer restored = Put(
      "php",
      {{"action", "restore"}, {"version_id", 900}, {"revision", Get("php").data()["revision"]}});
  ASSERT_EQ(restored.code, 200) << restored.body.dump();
  EXPECT_EQ(restored.data()["versions"][0]["action"], "restore");
  // The new version gets its own id and points back at 900; the old row stays as it was.
  EXPECT_EQ(restored.data()["versions"][0]["source_version_id"], 900);
  const std::string written = Slurp(kPHPINI);
  // Equal to the default built for the current directory plus the extra line: the paths changed
  // and nothing else did.
  EXPECT_EQ(written, installer::DefaultSitePHPINI(1, kSite) + "memory_limit=256M\n");
  EXPECT_THAT(written, ::testing::Not(HasSubstr("/srv/yolvanex/sites/site-1/")));
  // The file belongs to root, unlike .htaccess, which belongs to the runtime account.
  EXPECT_EQ(sandbox::Shell("stat -c %u " + std::string(kPHPINI)).out, "0\n");

  Answer missing = Put(
      "php",
      {{"action", "restore"}, {"version_id", 12345}, {"revision", Get("php").data()["revision"]}});
  // An unknown version is looked up after the revision check, so this request needs a current
  // revision to get as far as the 404.
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.error(),
            "configuration version not found for this website and configuration type");

  // The runtime account must still live in the site directory.
  ASSERT_EQ(sandbox::Shell("usermod -d /home/elsewhere " + Runtime()).status, 0);
  // The text is valid and the revision current, so the refusal comes from the write step. Its
  // error is passed on as it is, without the "V" number of the failed applies.
  Answer moved = Save("htaccess", "RewriteEngine On\n");
  EXPECT_EQ(moved.code, 500);
  EXPECT_EQ(moved.error(), "unexpected site runtime identity");
  // The reset rounds left no file, and the refused write must not have made one.
  EXPECT_FALSE(fs::exists(kHtaccess));
}

// Covers the routes for single versions, the separation between websites, the one-time copy of
// older rows, and the refusal of websites that can't be edited.
TEST_F(SiteConfigHostTest, VersionsAreReadNeverDeletedAndOnlyActiveIsolatedSitesAreEdited) {
  CreateSite();
  // The php version made at creation. The cases below use it under its own kind and under another
  // one.
  const std::string vid = One(Web(), "SELECT id FROM site_config_versions WHERE kind = 'php'");
  Answer one = Call(&WebHandler::GetSiteConfigurationVersion, "GET", "php", {}, vid);
  ASSERT_EQ(one.code, 200) << one.body.dump();
  EXPECT_EQ(one.data()["action"], "initial");
  // A single version carries its full text, which the version list in the main answer leaves out.
  EXPECT_EQ(one.data()["content"], Slurp(kPHPINI));
  EXPECT_THAT(one.data()["created_at"].get<std::string>(), ::testing::EndsWith("Z"));

  struct Case {
    Route route;
    std::string method, kind, version;
    int code;
    std::string error;
  };
  const Route get = &WebHandler::GetSiteConfigurationVersion;
  const Route del = &WebHandler::DeleteSiteConfigurationVersion;
  // The same id gives different answers by kind: vid is a php version, so it is readable as php
  // and not found as htaccess. Deleting tells an id that exists (409) from a number that does not
  // (404) and from one out of range (400).
  const std::vector<Case> cases = {
      {get, "GET", "php", "0", 400, "invalid version ID"},
      {get, "GET", "php", "-1", 400, "invalid version ID"},
      {get, "GET", "php", "x", 400, "invalid version ID"},
      {get, "GET", "htaccess", vid, 404,
       "configuration version not found for this website and configuration type"},
      {get, "GET", "nginx", vid, 400, "unknown configuration type"},
      {del, "DELETE", "php", vid, 409, "configuration history is permanent and cannot be deleted"},
      {del, "DELETE", "php", "0", 400,
       "only numbered history entries can be deleted; the default is protected"},
      {del, "DELETE", "php", "999999", 404, "configuration history entry not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.kind + " " + c.version);
    Answer a = Call(c.route, c.method, c.kind, {}, c.version);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.error(), c.error);
    // The refusals must not be cached either.
    EXPECT_EQ(a.cache_control, "no-store");
  }
  // The refused deletes left the row in place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM site_config_versions WHERE id = " + vid), "1");

  // Another website's version is not found through this one.
  ASSERT_TRUE(Web().Exec(
      "INSERT INTO domains (id, domain, document_root, user_id) VALUES (2, 'other.example', "
      "'/srv/yolvanex/sites/other.example/public_html', 1); "
      "INSERT INTO site_config_versions (id, domain_id, kind, content, file_exists, action, "
      "user_id) VALUES (901, 2, 'php', '', 1, 'initial', 1)"));
  // Row 901 exists and has the right kind, but belongs to website 2 while the request names
  // website 1. The delete has to answer 404 as well, not the 409 that would reveal the row.
  EXPECT_EQ(Call(get, "GET", "php", {}, "901").code, 404);
  EXPECT_EQ(Call(del, "DELETE", "php", {}, "901").code, 404);

  // Rows kept by an older build are copied once, as legacy backups.
  ASSERT_TRUE(
      Web().Exec("DELETE FROM site_config_current WHERE kind = 'htaccess'; "
                 "DELETE FROM site_config_versions WHERE kind = 'htaccess'; "
                 "DELETE FROM site_config_defaults WHERE kind = 'htaccess'; "
                 "INSERT INTO site_config_history (domain_id, kind, content, user_id) VALUES "
                 "(1, 'htaccess', 'RewriteEngine On\n', 3)"));
  // The first read creates the default row again and copies the old row with it; the second finds
  // the default and copies nothing.
  EXPECT_EQ(Get("htaccess").code, 200);
  EXPECT_EQ(Get("htaccess").code, 200);
  // The copy keeps user 3 and counts as an existing file. The real file is absent, so the same
  // read then adds an external version with user 0 and file_exists 0.
  EXPECT_EQ(Count("SELECT group_concat(action || ' ' || user_id || ' ' || file_exists) FROM "
                  "site_config_versions WHERE kind = 'htaccess' ORDER BY id"),
            "legacy_backup 3 1,external 0 0");

  struct Refusal {
    std::string change;
    std::string error;
  };
  // The changes add up, as the website is not created again between them. The second one sets the
  // status back to active, so that only the document root can cause its refusal.
  const std::vector<Refusal> refusals = {
      {"UPDATE domains SET status = 'suspended' WHERE id = 1",
       "configuration editing requires an active website"},
      {"UPDATE domains SET status = 'active', document_root = "
       "'/home/owner/sites/example.com/public_html' WHERE id = 1",
       "recreate this legacy website before using isolated configuration editing"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(Web().Exec(c.change));
    // The kind is passed to both routes, although the file history needs none.
    for (Route route : {&WebHandler::GetSiteConfiguration, &WebHandler::GetConfigFileHistory}) {
      Answer a = Call(route, "GET", "vhost");
      EXPECT_EQ(a.code, 400);
      EXPECT_EQ(a.error(), c.error);
    }
  }
}

// Two failures of the record: one during creation, which must leave the website suspended, and one
// before deletion, which must leave it running.
TEST_F(SiteConfigHostTest, CreationFailsOnASnapshotErrorAndDeletionKeepsTheHistoryFirst) {
  // Breaks the first insert of a snapshot while the earlier steps of the creation still work.
  ASSERT_TRUE(
      Web().Exec("CREATE TRIGGER no_defaults BEFORE INSERT ON site_config_defaults "
                 "BEGIN SELECT RAISE(ABORT, 'defaults refused'); END"));
  const size_t tests = sandbox::CallLines(kOLS).size();
  Answer failed = Create("example.com");
  EXPECT_EQ(failed.code, 500);
  EXPECT_THAT(failed.body.value("error", ""),
              StartsWith("website 1 provisioning failed: configuration snapshot initialization: "));
  // The row stays, with a status that the editor refuses, instead of disappearing.
  EXPECT_EQ(Count("SELECT status FROM domains WHERE id = 1"), "suspended");
  EXPECT_EQ(Count("SELECT state FROM site_provisioning WHERE site_id = 1"), "failed");
  // Pins the number of test runs in a failed creation to two.
  EXPECT_EQ(sandbox::CallLines(kOLS).size(), tests + 2);
  ASSERT_TRUE(Web().Exec("DROP TRIGGER no_defaults"));

  // The history root cannot take the record: the website stays.
  Answer created = Create("example.net");
  // Creation works again once the trigger is gone, so the failure above did not block later
  // websites.
  ASSERT_EQ(created.code, 200) << created.body.dump();
  const std::string id = created.data()["id"].dump();
  // A plain file where the directory was: no history can be created under that path, whatever the
  // rights of the process.
  fs::remove_all(kHistoryRoot);
  WriteFile(std::string(kHistoryRoot), "not a directory");
  // Deletion is called directly, with its own request and an admin identity, because Call sets up
  // the editor's routes.
  http::ResponseRecorder w;
  auto r = http::NewRequest("DELETE", "/api/domains/" + id);
  r.SetPathValue("id", id);
  auth::SetRequestIdentity(r,
                           {.claims = auth::SessionClaims(1, "yol_spark", "admin", 4'000'000'000)});
  web_.DeleteDomain(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_THAT(w.body(), HasSubstr("could not retain configuration history before deletion: "));
  // The history is written before anything is removed, so its failure leaves the website active.
  EXPECT_EQ(Count("SELECT status FROM domains WHERE id = " + id), "active");
}

}  // namespace
}  // namespace yolvanex::handlers::testing
