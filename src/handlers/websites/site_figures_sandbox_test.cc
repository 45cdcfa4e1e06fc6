// The storage and usage figures of a website created on a sandboxed host:
// the bounded walk of its real document root, and the service manager's
// accounting of its unit read from a recording systemctl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/test_support.h"
#include "handlers/websites/site_host_fixture.h"
#include "handlers/websites/site_storage.h"

namespace yolvanex::handlers::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The site directory and the document root inside it are named apart so that a test can replace
// either one: the last component of the path, or one of its ancestors.
constexpr std::string_view kSite = "/srv/yolvanex/sites/example.com";
constexpr std::string_view kRoot = "/srv/yolvanex/sites/example.com/public_html";
constexpr std::string_view kLegacyRoot = "/home/white_plum/sites/legacy.example/public_html";

// Builds on the created website 1, whose document root is emptied so that counts start from zero,
// and adds website 2 as a bare database row. Both helpers go through Call, so an answer is checked
// as a client would receive it, status code, header and raw body included.
class SiteFiguresTest : public SiteHostTest {
 protected:
  void SetUp() override {
    SiteHostTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the lines below
    // would go on to create a site and remove files although the base had not finished its setup.
    if (IsSkipped()) return;
    CreateSite();
    // Removes the entries but keeps the directory itself, because a missing document root is
    // answered with 503 and not with zero.
    for (const auto& entry : fs::directory_iterator(kRoot)) fs::remove_all(entry.path());
    // Inserted directly and not through CreateDomain, so the row has a document root outside the
    // sites tree and is given no runtime_username. The tests expect it to be treated as a legacy
    // website.
    ASSERT_TRUE(Web().Exec(
        "INSERT INTO domains (id, domain, document_root, user_id) VALUES (2, 'legacy.example', "
        "?, 1)",
        std::string(kLegacyRoot)));
    fs::create_directories(kLegacyRoot);
  }

  Answer Storage(std::string id = "1") {
    return Call(&WebHandler::SiteStorage, "GET", {{"id", id}});
  }
  Answer Usage(std::string id = "1") { return Call(&WebHandler::SiteUsage, "GET", {{"id", id}}); }
};

TEST_F(SiteFiguresTest, StorageCountsRegularFilesOncePerLinkAndFollowsNoLink) {
  Answer empty = Storage();
  ASSERT_EQ(empty.code, 200) << empty.raw;
  EXPECT_EQ(empty.cache_control, "no-store");
  // The raw text is matched to pin key order and the closing newline; only the sampling time is
  // left open, since it differs on every run.
  EXPECT_THAT(empty.raw, MatchesRegex(R"(\{"success":true,"data":\{"bytes":0,"files":0,)"
                                      R"("complete":true,"sampled_at":"[-0-9]+T[:.0-9]+Z"\}\})"
                                      "\n"));

  const std::string root(kRoot);
  WriteFile(root + "/a.txt", "abc");
  WriteFile(root + "/css/b.css", "bbbbb");
  WriteFile(root + "/css/deep/c.js", "ccccccc");
  // A second hard link to a.txt. The walk does not recognise it as the same file, so its 3 bytes
  // are expected twice.
  ASSERT_EQ(::link((root + "/a.txt").c_str(), (root + "/css/a-again.txt").c_str()), 0);
  // Neither a link nor what it points to outside the tree counts, nor a pipe.
  WriteFile("/srv/yolvanex/outside.bin", std::string(4096, 'x'));
  fs::create_symlink("/srv/yolvanex/outside.bin", root + "/outside-file");
  // This link points to a directory that contains the site itself, so a walk that followed it
  // would come back into the same tree as well as count outside.bin.
  fs::create_directory_symlink("/srv/yolvanex", root + "/outside-dir");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);

  Answer counted = Storage();
  ASSERT_EQ(counted.code, 200) << counted.raw;
  // a.txt gives 3, b.css 5, c.js 7 and a-again.txt 3 more, so 18 bytes in 4 files. Following
  // outside-file alone would add 4096 bytes and a fifth file.
  EXPECT_EQ(counted.data()["bytes"], 3 + 5 + 7 + 3);
  EXPECT_EQ(counted.data()["files"], 4);
  EXPECT_EQ(counted.data()["complete"], true);
}

// Each obstacle is undone before the next is set up, so that every refusal comes from its own
// cause and not from one left behind.
TEST_F(SiteFiguresTest, StorageRefusesLegacyDeletedAndLinkedDocumentRoots) {
  EXPECT_EQ(Storage("2").code, 409);
  EXPECT_EQ(Storage("2").error(), "storage accounting requires an isolated website");

  ASSERT_TRUE(Web().Exec("UPDATE domains SET status='deleted' WHERE id=1"));
  EXPECT_EQ(Storage().code, 404);
  EXPECT_EQ(Storage().error(), "website not found");
  ASSERT_TRUE(Web().Exec("UPDATE domains SET status='active' WHERE id=1"));

  // The document root itself a link to a real tree.
  const std::string root(kRoot);
  fs::rename(root, std::string(kSite) + "/real_html");
  fs::create_directory_symlink(std::string(kSite) + "/real_html", root);
  EXPECT_EQ(Storage().code, 503);
  EXPECT_EQ(Storage().error(), "website storage is unavailable or unsafe");
  fs::remove(root);
  fs::rename(std::string(kSite) + "/real_html", root);
  // Shows that the plain directory is back in place; otherwise the 503 expected next could still
  // stem from the link just removed.
  ASSERT_EQ(Storage().code, 200);

  // An ancestor a link: the site directory moved away and linked back.
  fs::rename(kSite, "/srv/yolvanex/moved.example");
  fs::create_directory_symlink("/srv/yolvanex/moved.example", kSite);
  EXPECT_EQ(Storage().code, 503);
  // fs::remove deletes the link and not the directory it points to. The site's files stay under
  // moved.example, and nothing is left at the document root's path.
  fs::remove(kSite);
  EXPECT_EQ(Storage().code, 503) << "a missing document root";
}

TEST_F(SiteFiguresTest, StorageStopsAtTheEntryLimit) {
  // 250000 entries below the top, the top being one more: links to one file
  // keep the tree small.
  const std::string root(kRoot);
  WriteFile(root + "/f", "x");
  for (int d = 0; d < 250; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // Directory d0 gets 998 links and each of the other 249 gets 999, which makes 249749. With the
    // 250 directories and f itself that is exactly 250000. The file system must allow f 249750
    // links.
    for (int i = d == 0 ? 2 : 1; i < 1000; ++i) {
      ASSERT_EQ(::link((root + "/f").c_str(), (dir + "/" + std::to_string(i)).c_str()), 0);
    }
  }
  Answer cut = Storage();
  ASSERT_EQ(cut.code, 200) << cut.raw;
  EXPECT_EQ(cut.data()["complete"], false);
  // Directories are among the entries but not among the files, so the file count has to stay below
  // the limit even when the walk is cut off there.
  EXPECT_LT(cut.data()["files"].get<int64_t>(), kStorageEntryLimit);
  // Every name the walk can count is a link to the one-byte f, so the two figures must agree
  // wherever it stops.
  EXPECT_EQ(cut.data()["bytes"], cut.data()["files"]);

  // The same walk with nothing left of its deadline counts nothing.
  const core::Context ended = core::Context::Background().WithCancel();
  // Cancelled before the walk begins. countSiteStorage is called directly here because the handler
  // offers no way to pass in a context.
  ended.Cancel();
  const siteStorage none = countSiteStorage(ended, kRoot);
  EXPECT_EQ(none.files, 0);
  EXPECT_FALSE(none.complete);
}

// The cases separate a figure that is unknown, given as null, from one that is really 0. The
// highest unsigned 64-bit value, 18446744073709551615, means unknown, while one less is passed on
// as a number. One more no longer fits and becomes null, as do -1, 12x, an empty value and [not
// set]. Only the active state yields available true; activating and inactive do not.
TEST_F(SiteFiguresTest, UsageReadsTheUnitsAccountingAndNeverGuesses) {
  const std::string unit = "yolvanex-site-1.service";
  const struct {
    std::string name;
    std::string out;
    int exit_code;
    int code;
    std::string data;  // without sampled_at
  } cases[] = {
      {"running, peak unknown, tasks untracked",
       "ActiveState=active\nControlGroup=/system.slice/yolvanex-site-1.service\n"
       "CPUUsageNSec=123456789\nMemoryCurrent=18874368\nMemoryPeak=18446744073709551615\n"
       "IOReadBytes=4096\nIOWriteBytes=18446744073709551614\nTasksCurrent=[not set]\n"
       "a line without an equals sign\n",
       0, 200,
       R"({"available":true,"cgroup":"/system.slice/yolvanex-site-1.service",)"
       R"("cpu_time_ns":123456789,"io_read_bytes":4096,"io_write_bytes":18446744073709551614,)"
       R"("memory_bytes":18874368,"memory_peak_bytes":null,"runtime_username":"white_plum_01",)"
       R"("scope":"application_cgroup","shared_webserver_and_database_included":false,)"
       R"("site_id":1,"tasks":null})"},
      {"starting, figures missing or not numbers",
       "ActiveState=activating\nCPUUsageNSec=-1\nMemoryCurrent=12x\nTasksCurrent=\n"
       "IOReadBytes=18446744073709551616\n",
       0, 200,
       R"({"available":false,"cgroup":"","cpu_time_ns":null,"io_read_bytes":null,)"
       R"("io_write_bytes":null,"memory_bytes":null,"memory_peak_bytes":null,)"
       R"("runtime_username":"white_plum_01","scope":"application_cgroup",)"
       R"("shared_webserver_and_database_included":false,"site_id":1,"tasks":null})"},
      {"stopped", "ActiveState=inactive\nMemoryCurrent=0\nTasksCurrent=0\n", 0, 200,
       R"({"available":false,"cgroup":"","cpu_time_ns":null,"io_read_bytes":null,)"
       R"("io_write_bytes":null,"memory_bytes":0,"memory_peak_bytes":null,)"
       R"("runtime_username":"white_plum_01","scope":"application_cgroup",)"
       R"("shared_webserver_and_database_included":false,"site_id":1,"tasks":0})"},
      {"service manager fails", "ActiveState=active\n", 1, 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The args name just the start of the command; the real call also carries the --property list
    // checked after the loop. In the last case the output looks healthy, so only the exit code can
    // cause the 503.
    sandbox::Answer(kSystemctl,
                    {.args = {"show", unit}, .out = c.out, .exit_code = c.exit_code, .times = 1});
    Answer a = Usage();
    ASSERT_EQ(a.code, c.code) << a.raw;
    if (c.code != 200) {
      EXPECT_EQ(a.error(), "site accounting unavailable");
      continue;
    }
    core::Json data = a.data();
    EXPECT_THAT(data.value("sampled_at", ""), MatchesRegex("[-0-9]+T[:.0-9]+Z"));
    // The time is checked by shape above and then dropped, so that the rest can be compared as
    // exact text, where null, 0 and a missing key all differ.
    data.erase("sampled_at");
    EXPECT_EQ(data.dump(), c.data);
  }
  EXPECT_EQ(sandbox::CallLines(kSystemctl).back(),
            "show " + unit +
                " --property=ActiveState,ControlGroup,CPUUsageNSec,MemoryCurrent,MemoryPeak,"
                "IOReadBytes,IOWriteBytes,TasksCurrent");
  // The answer's keys as written: in byte order.
  sandbox::Answer(kSystemctl, {.args = {"show", unit}, .out = "ActiveState=active\n"});
  // The raw body is used because it alone shows the order in which the handler wrote the keys.
  EXPECT_THAT(Usage().raw, ::testing::HasSubstr(R"({"available":true,"cgroup":"",)"));

  // Taken just before the legacy request, since the cases above have already left calls in the
  // record.
  const size_t calls = sandbox::Calls(kSystemctl).size();
  Answer legacy = Usage("2");
  ASSERT_EQ(legacy.code, 200) << legacy.raw;
  EXPECT_EQ(legacy.raw,
            R"({"success":true,"data":{"available":false,"reason":"Legacy shared runtime; )"
            R"(recreate this website for per-site accounting.","site_id":2}})"
            "\n");
  EXPECT_EQ(sandbox::Calls(kSystemctl).size(), calls) << "no command for a legacy website";
  // An id without a row gives 404, while x1 is not a number and is refused as invalid.
  EXPECT_EQ(Usage("99").code, 404);
  EXPECT_EQ(Usage("x1").error(), "invalid site ID");
}

}  // namespace
}  // namespace yolvanex::handlers::testing
