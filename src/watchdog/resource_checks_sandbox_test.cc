// The resource family's disk and temporary-file steps on private /var/log,
// /var/lib/mysql, /tmp, /var/tmp and /home trees, with df faked: the logs
// it empties and the files it removes are the sandbox's own.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "sandbox/sandbox.h"
#include "watchdog/resource_checks.h"
#include "watchdog/temp_purge.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr int64_t kBig = 600LL << 20;

// A sparse file of `size` bytes, with its parents.
void Sparse(const std::string& path, int64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sets the modification time of the entry itself (a link not followed) to
// `age` ago.
void Age(const std::string& path, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void File(const std::string& path, const std::string& data, std::chrono::seconds age) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(core::WriteFile(path, data, 0644)) << path;
  Age(path, age);
}

std::vector<std::string> Lines(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    out.push_back(e.check + " " + e.severity + " " + e.message + " [" + e.action + "]");
  }
  return out;
}

class ResourceFamilyTest : public sandbox::SandboxTest {
 protected:
  std::unique_ptr<Watchdog> w_ = NewWatchdog(nullptr, nullptr);
  std::function<core::Status()> no_drop_ = [] {
    ADD_FAILURE() << "caches dropped";
    return core::Ok();
  };
};

TEST_F(ResourceFamilyTest, FullMountsEmptyOnlyLargeLogsReachedWithoutLinks) {
  sandbox::Answer("/usr/bin/df",
                  {.args = {"-Pk", "-x", "tmpfs", "-x", "devtmpfs", "-x", "squashfs"},
                   .out = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                          "/dev/sda1 1000 930 70 93% /\n"
                          "/dev/sdb1 1000 910 90 91% /srv\n"
                          "/dev/sdc1 1000 930 70 93% /home\n"});
  Sparse("/var/log/apache2/error_log.1", kBig);
  Sparse("/var/log/nginx/access.log.gz", kBig);
  Sparse("/var/log/mysql/slow-queries.txt", kBig);
  Sparse("/var/log/nginx/small-error.log", 1 << 20);
  Sparse("/var/lib/mysql/shop/error_log.ibd", kBig);
  Sparse("/var/tmp/outside.bin", kBig);
  fs::create_symlink("/var/tmp/outside.bin", "/var/log/big.log");

  std::vector<Event> events = resourceFamilyOn(*w_, 50.0, no_drop_);
  EXPECT_THAT(
      Lines(events),
      ElementsAre("disk.logrotate healed disk / full (93.0%) — truncated "
                  "/var/log/apache2/error_log.1 [truncated_log]",
                  "disk.logrotate healed disk / full (93.0%) — truncated "
                  "/var/log/mysql/slow-queries.txt [truncated_log]",
                  "disk.pressure critical disk /home at 93.0% used; no logs found to truncate. "
                  "Manual cleanup required. []"));
  EXPECT_EQ(SizeOf("/var/log/apache2/error_log.1"), 0);
  EXPECT_EQ(SizeOf("/var/log/mysql/slow-queries.txt"), 0);
  EXPECT_EQ(SizeOf("/var/log/nginx/access.log.gz"), kBig);
  EXPECT_EQ(SizeOf("/var/log/nginx/small-error.log"), 1 << 20);
  EXPECT_EQ(SizeOf("/var/lib/mysql/shop/error_log.ibd"), kBig);
  EXPECT_EQ(SizeOf("/var/tmp/outside.bin"), kBig);
  EXPECT_TRUE(fs::is_symlink("/var/log/big.log"));
}

TEST_F(ResourceFamilyTest, ALogSwappedForALinkIsNotEmptied) {
  Sparse("/var/tmp/precious", kBig);
  fs::create_directories("/var/log/app");
  fs::create_symlink("/var/tmp/precious", "/var/log/app/error.log");
  core::Status st = truncateFile("/var/log/app/error.log");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("too many levels of symbolic links"));
  EXPECT_EQ(SizeOf("/var/tmp/precious"), kBig);
  // Nor is one reached through a directory swapped for a link.
  Sparse("/var/tmp/elsewhere/error.log", kBig);
  fs::create_symlink("/var/tmp/elsewhere", "/var/log/site");
  EXPECT_FALSE(truncateFile("/var/log/site/error.log"));
  EXPECT_EQ(SizeOf("/var/tmp/elsewhere/error.log"), kBig);

  // A FIFO does not block the open, and is no regular file.
  ASSERT_EQ(::mkfifo("/var/log/app/slow.log", 0644), 0);
  EXPECT_FALSE(truncateFile("/var/log/app/slow.log"));
  // Neither does one that shrank below the limit since the search.
  Sparse("/var/log/app/access.log", 10);
  EXPECT_FALSE(truncateFile("/var/log/app/access.log"));
  EXPECT_EQ(SizeOf("/var/log/app/access.log"), 10);
}

TEST_F(ResourceFamilyTest, StaleTemporaryFilesGoSocketsAndSwappedTreesStay) {
  ::unsetenv("TMPDIR");
  File("/tmp/old.txt", "0123456789", 73h);
  File("/tmp/fresh.txt", "keep", 71h);
  File("/tmp/yolvanex-uploads/part-1", "chunk", 73h);
  File("/var/tmp/a/b/old", "12345", 73h);
  File("/home/vhosts/a.example/tmp/sess_1", "s", 73h);
  // A website's tmp that its owner made a link to a tree outside.
  File("/home/keep/etc/passwd", "root", 73h);
  fs::create_directories("/home/vhosts/b.example");
  fs::create_symlink("/home/keep/etc", "/home/vhosts/b.example/tmp");
  fs::create_symlink("/home/keep/target", "/tmp/old-link");
  Age("/tmp/old-link", 73h);
  ASSERT_EQ(::mkfifo("/tmp/old.fifo", 0644), 0);
  Age("/tmp/old.fifo", 73h);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strcpy(addr.sun_path, "/tmp/.s.service");
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Age("/tmp/.s.service", 73h);
  // A tree outside, and a directory that is swapped for a link to it while
  // the walk is one level above.
  File("/home/keep/target", "outside", 73h);
  File("/tmp/swap/inner/old", "x", 73h);
  testing::SetPurgeDescendHook([](const std::string& dir) {
    if (dir != "/tmp/swap") return;
    fs::rename("/tmp/swap", "/tmp/.moved");  // a name the walk has not listed
    fs::create_symlink("/home/keep", "/tmp/swap");
  });

  TempPurge purged = purgeOldTempFiles(kStaleTempAge, tempDirPatterns());
  testing::SetPurgeDescendHook(nullptr);
  ::close(sock);

  EXPECT_EQ(purged.files, 5);
  EXPECT_EQ(purged.bytes, 10 + 5 + 5 + 1 + static_cast<int64_t>(strlen("/home/keep/target")));
  for (const char* gone : {"/tmp/old.txt", "/tmp/yolvanex-uploads/part-1", "/var/tmp/a/b/old",
                           "/home/vhosts/a.example/tmp/sess_1", "/tmp/old-link"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  for (const char* kept : {"/tmp/fresh.txt", "/tmp/old.fifo", "/tmp/.s.service",
                           "/home/keep/target", "/tmp/.moved/inner/old", "/home/keep/etc/passwd"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  EXPECT_TRUE(fs::exists("/tmp/yolvanex-uploads"));

  // Under ten minutes nothing goes; the family reports what went (the moved
  // directory's file is now walked as well).
  File("/tmp/older.txt", "abc", 73h);
  EXPECT_EQ(purgeOldTempFiles(9min, {"/tmp"}).files, 0);
  EXPECT_THAT(Lines(resourceFamilyOn(*w_, 50.0, no_drop_)),
              ElementsAre("tmp.purge info purged 2 stale temp files (4 B freed) [purged_temps]"));
}

}  // namespace
}  // namespace yolvanex::watchdog
