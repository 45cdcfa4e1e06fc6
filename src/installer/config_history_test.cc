/*
 * Exercises the configuration history against real files in a temporary directory: numbering,
 * baselines, record format, file modes, refusal of links, events and host checks. The fixture
 * points the history root there through the environment variable, and most cases record through
 * the public calls, then check the result through ConfigFileHistory or the raw files. Two cases
 * use threads, one with competing writers and one that swaps the target while baselines are taken.
 * The path tests at the end run without the fixture, so they rely on its teardown having cleared
 * the variable or set it themselves.
 */
#include "installer/config_history.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads in binary mode so the bytes can be compared exactly. A file that cannot be opened gives an
// empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link would show its own mode. If the call fails, the zeroed struct gives mode
// 0, which matches none of the expected modes. The mask drops the file type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Condenses a history to entries such as "2:save", so that one matcher checks number, action and
// order together. The number is the one inside the record, not the one in the file name.
std::vector<std::string> Actions(const std::vector<ConfigFileVersion>& versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) out.push_back(fmt::format("{}:{}", v.version, v.action));
  return out;
}

// The history root and the configuration files live in one temporary
// directory; nothing here touches a host path.
class ConfigHistoryTest : public ::testing::Test {
 protected:
  // Only the etc directory is created here. The history directory is left to the code under test,
  // so that its mode can be checked and one case can put a link in its place.
  void SetUp() override {
    char tmpl[] = "/tmp/yol-history-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", (dir_ + "/history").c_str(), 1);
    fs::create_directories(dir_ + "/etc");
    conf_ = dir_ + "/etc/site.conf";
  }
  // The variable is process-wide, so it is cleared to keep a deleted directory from becoming the
  // root of a later test.
  void TearDown() override {
    ::unsetenv("YOLVANEX_CONFIG_HISTORY_DIR");
    fs::remove_all(dir_);
  }
  // A failed read is reported as a test failure and then treated as an empty history, so the
  // caller's own checks still run.
  std::vector<ConfigFileVersion> History(const std::string& path) {
    auto history = ConfigFileHistory(path);
    EXPECT_TRUE(history) << history.error().message();
    return history.value_or(std::vector<ConfigFileVersion>{});
  }
  // Spells the name out again instead of asking the code for it, so a change to the on-disk naming
  // shows up as a failure.
  std::string VersionFile(const std::string& path, int version) {
    return fmt::format("{}/V{:09d}.json", configHistoryDir(path), version);
  }

  std::string dir_;
  std::string conf_;
};

TEST_F(ConfigHistoryTest, FirstCandidateOfAMissingFileFollowsAnAbsentBaseline) {
  auto version = AuditConfigCandidate(conf_, "a <b> & c\n", "save", true);
  ASSERT_TRUE(version) << version.error().message();
  // The file does not exist, so version 1 is the absent baseline and the candidate becomes 2.
  EXPECT_EQ(*version, 2);

  // The directory is named by the path's SHA-256, root and all 0700.
  EXPECT_TRUE(RE2::FullMatch(configHistoryDir(conf_), dir_ + "/history/[0-9a-f]{64}"));
  EXPECT_EQ(ModeOf(dir_ + "/history"), 0700u);
  EXPECT_EQ(ModeOf(configHistoryDir(conf_)), 0700u);

  // One compact record per file, keys in order, HTML escaped, no newline.
  const std::string first = Slurp(VersionFile(conf_, 1));
  const std::string second = Slurp(VersionFile(conf_, 2));
  // The fraction is optional and must not end in a zero, and the time must end in Z for UTC.
  const std::string when = R"re("created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z")re";
  EXPECT_TRUE(
      RE2::FullMatch(first, R"re(\{"version":1,"path":")re" + RE2::QuoteMeta(conf_) +
                                R"re(","content":"","exists":false,"action":"baseline",)re" + when +
                                R"re(,"events":\[\]\})re"))
      << first;
  EXPECT_TRUE(RE2::FullMatch(
      second, R"re(\{"version":2,"path":".*","content":"a \\u003cb\\u003e \\u0026 c\\n",)re"
              R"re("exists":true,"action":"save",)re" +
                  when + R"re(,"events":\[\]\})re"))
      << second;
  EXPECT_EQ(ModeOf(VersionFile(conf_, 2)), 0600u);

  auto history = History(conf_);
  EXPECT_THAT(Actions(history), ElementsAre("2:save", "1:baseline"));
  // Reading back undoes the escaping, so the content is again what was passed in.
  EXPECT_EQ(history[0].content, "a <b> & c\n");
  EXPECT_FALSE(history[1].exists);
}

TEST_F(ConfigHistoryTest, ExistingFileIsBaselinedEvenWhenUnchanged) {
  ASSERT_TRUE(core::WriteFile(conf_, "same", 0644));
  // The candidate equals the file on disk and is recorded all the same, as version 2 after the
  // baseline. The next one gets 3, because a baseline is taken only when the history is empty.
  ASSERT_TRUE(AuditConfigCandidate(conf_, "same", "save", true));
  ASSERT_EQ(AuditConfigCandidate(conf_, "next", "restore", false).value_or(0), 3);
  auto history = History(conf_);
  ASSERT_THAT(Actions(history), ElementsAre("3:restore", "2:save", "1:baseline"));
  EXPECT_EQ(history[2].content, "same");
  EXPECT_TRUE(history[2].exists);
  // The exists flag is the one passed by the caller; the file itself is still on disk at this
  // point.
  EXPECT_FALSE(history[0].exists);
}

TEST_F(ConfigHistoryTest, CandidateMustBeARegularFileBelowRealDirectories) {
  fs::create_directory(dir_ + "/etc/dir.conf");
  // The link's target does not exist, yet the link is refused as such and not taken for a missing
  // file, because the check does not follow it.
  fs::create_symlink(dir_ + "/etc/site.conf", dir_ + "/etc/link.conf");
  fs::create_directory_symlink(dir_ + "/etc", dir_ + "/etc-link");
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir_ + "/etc/dir.conf", "configuration must be a regular file: " + dir_ + "/etc/dir.conf"},
      {dir_ + "/etc/link.conf", "configuration must be a regular file: " + dir_ + "/etc/link.conf"},
      {dir_ + "/etc-link/x.conf", "unsafe directory ancestor: " + dir_ + "/etc-link"},
  };
  for (const auto& c : cases) {
    auto version = AuditConfigCandidate(c.path, "x", "save", true);
    ASSERT_FALSE(version) << c.path;
    EXPECT_EQ(version.error().message(), c.error);
    // The refusal comes before the history directory is created, so nothing is listed for the
    // path.
    EXPECT_THAT(historyFiles(c.path).value(), IsEmpty());
  }
}

TEST_F(ConfigHistoryTest, HistoryBelowALinkIsRefused) {
  fs::create_directory(dir_ + "/elsewhere");
  // Here the history root itself is the link. The target passes its checks, and the call fails
  // only when the first version is about to be stored; the link's target must stay empty.
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/history");
  auto version = AuditConfigCandidate(conf_, "x", "save", true);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "unsafe directory ancestor: " + dir_ + "/history");
  EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
}

TEST_F(ConfigHistoryTest, EventsAttachToTheirVersion) {
  // Leaves versions 1 and 2 behind, so 0 is below the valid range and 3 is well formed but not
  // recorded.
  ASSERT_TRUE(AuditConfigCandidate(conf_, "x", "save", true));
  EXPECT_EQ(AuditConfigResult(conf_, 0, "applied", "d").error().message(),
            "invalid configuration version");
  auto missing = AuditConfigResult(conf_, 3, "applied", "d");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotExist));
  EXPECT_EQ(missing.error().message(),
            "stat " + VersionFile(conf_, 3) + ": no such file or directory");
  // The failed call must not create an events file for a version that does not exist.
  EXPECT_FALSE(fs::exists(configHistoryDir(conf_) + "/V000000003.events"));

  ASSERT_TRUE(AuditConfigResult(conf_, 2, "text_passed", "ok <fine>"));
  ASSERT_TRUE(AuditConfigResult(conf_, 2, "check_failed", "exit status 1"));
  const std::string events = configHistoryDir(conf_) + "/V000000002.events";
  EXPECT_EQ(ModeOf(events), 0600u);
  // One JSON object per line, in the order appended, each closed by a newline and with the same
  // HTML escaping as the version records.
  EXPECT_TRUE(RE2::FullMatch(Slurp(events),
                             R"re(\{"status":"text_passed","detail":"ok \\u003cfine\\u003e",)re"
                             R"re("created_at":"[^"]+Z"\}\n\{"status":"check_failed".*\}\n)re"));
  // Blank lines, as a trailing newline leaves, are no events.
  std::ofstream(events, std::ios::app) << "\n\n";

  auto history = History(conf_);
  ASSERT_EQ(history.size(), 2u);
  ASSERT_EQ(history[0].events.size(), 2u);
  EXPECT_EQ(history[0].events[0].status, "text_passed");
  EXPECT_EQ(history[0].events[0].detail, "ok <fine>");
  EXPECT_EQ(history[0].events[1].status, "check_failed");
  // Both events belong to version 2, so the baseline has none.
  EXPECT_THAT(history[1].events, IsEmpty());
}

TEST_F(ConfigHistoryTest, UndecodableRecordsFailTheWholeHistory) {
  ASSERT_TRUE(AuditConfigCandidate(conf_, "x", "save", true));
  // A single broken event line in the oldest version is enough to fail the whole read; no partial
  // history is returned.
  ASSERT_TRUE(core::WriteFile(configHistoryDir(conf_) + "/V000000001.events", "{oops\n", 0600));
  EXPECT_FALSE(ConfigFileHistory(conf_));
  fs::remove(configHistoryDir(conf_) + "/V000000001.events");
  ASSERT_TRUE(History(conf_).size() == 2);
  // The text is valid JSON, but the version is a string where an integer is expected.
  ASSERT_TRUE(core::WriteFile(VersionFile(conf_, 2), R"({"version":"two"})", 0600));
  EXPECT_FALSE(ConfigFileHistory(conf_));
}

// A version file left behind by hand or by another writer must not make every
// later version collide with it, and an interrupted write leaves no partial
// version behind.
TEST_F(ConfigHistoryTest, NextVersionFollowsTheHighestPresent) {
  ASSERT_TRUE(AuditConfigCandidate(conf_, "one", "save", true));
  auto stray = Slurp(VersionFile(conf_, 2));
  // The number inside the record is changed along with the file name, since the history shows and
  // sorts by the number in the record.
  ASSERT_TRUE(RE2::Replace(&stray, R"("version":2)", R"("version":9)"));
  ASSERT_TRUE(core::WriteFile(VersionFile(conf_, 9), stray, 0600));
  ASSERT_TRUE(core::WriteFile(configHistoryDir(conf_) + "/.pending-abcdef", "{", 0600));

  // Files 1, 2 and 9 are present, so the highest is 9 and the next numbers are 10 and 11. The gap
  // from 3 to 8 stays open.
  EXPECT_EQ(AuditConfigCandidate(conf_, "two", "save", true).value_or(0), 10);
  EXPECT_EQ(AuditConfigCandidate(conf_, "three", "save", true).value_or(0), 11);
  EXPECT_THAT(Actions(History(conf_)),
              ElementsAre("11:save", "10:save", "9:save", "2:save", "1:baseline"));

  // Finished writes remove their temporary name, so the planted file must be the only one left. It
  // is not taken for a version either, as its name does not start with V.
  size_t pending = 0;
  for (const auto& entry : fs::directory_iterator(configHistoryDir(conf_))) {
    pending += entry.path().filename().string().starts_with(".pending-");
  }
  EXPECT_EQ(pending, 1u);  // only the planted one
}

TEST_F(ConfigHistoryTest, InvalidUtf8ContentIsRecordedWithReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // The invalid byte comes back as the three bytes of U+FFFD.
  auto version = AuditConfigCandidate(conf_,
                                      "a\xff"
                                      "b",
                                      "save", true);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(History(conf_)[0].content,
            "a\xef\xbf\xbd"
            "b");
}

TEST_F(ConfigHistoryTest, ConcurrentWritersNeverShareAVersionNumber) {
  constexpr int kPerThread = 25;
  std::atomic<int> failures = 0;
  auto writer = [&](const char* name) {
    for (int i = 0; i < kPerThread; ++i) {
      // Failures are counted in an atomic and checked on the main thread after both writers have
      // finished.
      if (!AuditConfigCandidate(conf_, fmt::format("{} {}", name, i), "save", true)) ++failures;
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  auto history = History(conf_);
  // Two threads with 25 candidates each, plus one baseline, make 51 versions.
  ASSERT_EQ(history.size(), 2 * kPerThread + 1u);
  std::set<std::string> contents;
  for (size_t i = 0; i < history.size(); ++i) {
    // Newest first without gaps: index 0 must hold version 51 and index 50 version 1.
    EXPECT_EQ(history[i].version, static_cast<int>(history.size() - i));
    contents.insert(history[i].content);
  }
  // Each candidate has its own text and the baseline is empty, so as many distinct contents as
  // versions means no write was lost or stored twice.
  EXPECT_EQ(contents.size(), history.size());
}

// The target is swapped between a regular file and a link to a secret as fast
// as possible while baselines are taken: a baseline may be refused, but it
// never holds what the link points to. Filler entries in the history directory
// make its listing, which lies between the type check and the read, slow
// enough for the swap to land there.
TEST_F(ConfigHistoryTest, BaselineIsNeverReadThroughASwappedInLink) {
  const std::string secret = dir_ + "/secret";
  ASSERT_TRUE(core::WriteFile(secret, "root:secret", 0600));
  ASSERT_TRUE(core::WriteFile(conf_, "plain", 0644));
  const std::string history_dir = configHistoryDir(conf_);
  fs::create_directories(history_dir);
  // The names start with a dot, so they slow the listing down without counting as versions, and
  // the history still looks empty to the baseline check.
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(core::WriteFile(fmt::format("{}/.filler-{}", history_dir, i), "", 0600));
  }

  // Each exchange flips the target between the two in one step, so it is a
  // link half of the time.
  const std::string other = dir_ + "/etc/.other";
  ASSERT_EQ(::symlink(secret.c_str(), other.c_str()), 0);
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, conf_.c_str(), RENAME_EXCHANGE);
  });
  int recorded = 0;
  for (int i = 0; i < 100; ++i) {
    // A refused call is fine here, as the target may be the link at that moment. Only recorded
    // pairs are examined, where index 1 is the baseline.
    if (AuditConfigCandidate(conf_, "candidate", "save", true)) {
      ++recorded;
      auto history = History(conf_);
      ASSERT_EQ(history.size(), 2u);
      ASSERT_NE(history[1].content, "root:secret") << "baseline read through the link";
    }
    // Removing the version files empties the history, so the next round takes a new baseline.
    auto files = historyFiles(conf_);
    ASSERT_TRUE(files);
    for (const auto& file : *files) fs::remove(file);
  }
  stop = true;
  swapper.join();
  // If every attempt had been refused, the check on the baseline would never have run and the test
  // would prove nothing.
  EXPECT_GT(recorded, 0);
}

TEST_F(ConfigHistoryTest, HostCheckRecordsTheCurrentContentOnlyWhenItChanged) {
  ASSERT_TRUE(core::WriteFile(conf_, "v1", 0644));
  ASSERT_TRUE(AuditConfigCandidate(conf_, "v1", "generated", true));
  // The file still holds "v1", which is the newest version's content, so the event goes to version
  // 2 and no new version appears.
  ASSERT_TRUE(AuditOLSResult({conf_}, "check_passed", "OpenLiteSpeed -t passed."));
  auto history = History(conf_);
  ASSERT_THAT(Actions(history), ElementsAre("2:generated", "1:baseline"));
  ASSERT_EQ(history[0].events.size(), 1u);
  EXPECT_EQ(history[0].events[0].detail, "OpenLiteSpeed -t passed.");

  // The file now differs from version 2, so the host check first records it as version 3 and
  // attaches the event there.
  ASSERT_TRUE(core::WriteFile(conf_, "edited by hand", 0644));
  ASSERT_TRUE(AuditOLSResult({conf_}, "applied", "done"));
  history = History(conf_);
  ASSERT_THAT(Actions(history), ElementsAre("3:host_check", "2:generated", "1:baseline"));
  EXPECT_EQ(history[0].content, "edited by hand");
  ASSERT_EQ(history[0].events.size(), 1u);
  EXPECT_EQ(history[0].events[0].status, "applied");

  // The missing file comes first. Reading it fails and ends the loop, so the second path gets no
  // event and still has one.
  auto missing = AuditOLSResult({dir_ + "/etc/none.conf", conf_}, "applied", "done");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotExist));
  EXPECT_EQ(History(conf_)[0].events.size(), 1u);  // later paths are not visited
}

TEST(ConfigHistoryPaths, TrackedPaths) {
  // The files below /usr/local/lsws/conf/ need no extension, as vhconf shows, and neither do those
  // in /etc/pure-ftpd/conf/, such as TLS.
  for (const char* path :
       {"/etc/pure-ftpd/conf/TLS", "/etc/mysql/mariadb.conf.d/60-yolvanex.cnf",
        "/etc/systemd/system/yolvanex-php-a.service", "/etc/php/8.3/fpm/php.ini",
        "/etc/powerdns/pdns.d/zz-yolvanex.conf", "/usr/local/lsws/conf/httpd_config.conf",
        "/usr/local/lsws/conf/yolvanex-managed/vhosts/a/vhconf", "/opt/yolvanex/php/8.4/php.ini",
        "/srv/yolvanex/sites/a.example/public_html/.htaccess",
        "/srv/yolvanex/sites/a.example/etc/php.ini"}) {
    EXPECT_TRUE(trackedConfigPath(path)) << path;
  }
  // Near misses: a matching suffix on a directory instead of the file, a directory name that
  // merely begins like conf, and x.htaccess, which is not the exact name .htaccess.
  for (const char* path : {"/etc/hosts", "/etc/yolvanex/yolvanex.env", "/etc/x.conf.d/file",
                           "/usr/local/lsws/confx/a.conf", "/opt/yolvanex/php/8.4/bin/php",
                           "/srv/yolvanex/sites/a.example/public_html/index.php",
                           "/srv/yolvanex/sites/a.example/public_html/x.htaccess",
                           "/var/tmp/x.conf", "/home/a/.htaccess"}) {
    EXPECT_FALSE(trackedConfigPath(path)) << path;
  }
}

TEST(ConfigHistoryPaths, RootComesFromTheEnvironmentAndIsAbsolute) {
  ::unsetenv("YOLVANEX_CONFIG_HISTORY_DIR");
  EXPECT_EQ(configHistoryRoot(), "/var/lib/yolvanex/config-history");
  ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", "", 1);
  EXPECT_EQ(configHistoryRoot(), "/var/lib/yolvanex/config-history");
  ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", "rel/hist/", 1);
  // A relative root is joined to the current directory, and the trailing slash is dropped.
  EXPECT_EQ(configHistoryRoot(), fs::current_path().string() + "/rel/hist");
  ::unsetenv("YOLVANEX_CONFIG_HISTORY_DIR");
  // With the variable unset, the directory is the default root plus the SHA-256 of the path text,
  // so a fixed value pins the layout that existing histories depend on.
  EXPECT_EQ(configHistoryDir("/etc/a.conf"),
            "/var/lib/yolvanex/config-history/"
            "d3a3fa992a6f4041a71f05f9eb9e0787410bdbab0b2a37ebe5d01b5b467f985f");
}

}  // namespace
}  // namespace yolvanex::installer
