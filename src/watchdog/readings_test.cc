// The host readings and text parsers of the resource and database families,
// on fixed texts. Nothing here touches the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exec/run.h"
#include "watchdog/database_checks.h"
#include "watchdog/resource_checks.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ReadingsTest, MemoryInUseFromMeminfo) {
  struct Case {
    std::string name, text;
    std::optional<double> want;
  } cases[] = {
      {"MemAvailable used", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\n", 60.0},
      {"no MemAvailable: free, buffers and cached",
       "MemTotal:       1000 kB\nMemFree:  100 kB\nBuffers: 50 kB\nCached: 250 kB\n", 60.0},
      {"MemAvailable above MemTotal ignored",
       "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 5000 kB\nBuffers: 0 kB\nCached: 0 kB\n",
       80.0},
      {"free, buffers and cached above MemTotal: only free subtracted",
       "MemTotal: 1000 kB\nMemFree: 300 kB\nBuffers: 400 kB\nCached: 400 kB\n", 70.0},
      {"no MemTotal", "MemFree: 100 kB\nMemAvailable: 400 kB\n", std::nullopt},
      {"MemTotal 0", "MemTotal: 0 kB\nMemFree: 0 kB\n", std::nullopt},
      {"lines without kB ignored", "MemTotal: 1000\nHugePages_Total: 0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = parseMeminfo(c.text);
    // Stopping here on a mismatch makes the dereference of c.want below valid, since both
    // optionals then agree on holding a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
    }
  }
  // The host's own file reads.
  std::optional<double> host = readMeminfo();
  // Needs a host that provides /proc/meminfo; only the range can be checked, as the figure is
  // live.
  ASSERT_TRUE(host);
  EXPECT_GT(*host, 0);
  EXPECT_LE(*host, 100);
}

// The limit is inclusive: 950 of 1000 kB in use triggers the flush, 949 does not. The flush is
// passed in as a function, so the counting and failing versions here replace the real one and the
// host's caches stay as they are.
TEST(ReadingsTest, MemoryPressureStartsAtNinetyFivePercentOfTheParsedFigure) {
  auto w = NewWatchdog(nullptr, nullptr);
  int drops = 0;
  auto drop = [&]() -> core::Status {
    ++drops;
    return core::Ok();
  };
  auto failing = []() -> core::Status { return core::Fail("sync error err=<nil> exit=1"); };
  struct Case {
    std::string meminfo;
    bool healed;
  } cases[] = {
      {"MemTotal: 1000 kB\nMemAvailable: 50 kB\n", true},   // 95.0 %
      {"MemTotal: 1000 kB\nMemAvailable: 51 kB\n", false},  // 94.9 %
  };
  for (const Case& c : cases) {
    drops = 0;
    std::optional<Event> e = memoryCheck(*w, parseMeminfo(c.meminfo), drop);
    EXPECT_EQ(e.has_value(), c.healed) << c.meminfo;
    // The flush runs once at the limit and not at all below it.
    EXPECT_EQ(drops, c.healed ? 1 : 0) << c.meminfo;
    if (e) {
      EXPECT_EQ(e->severity, "healed");
      EXPECT_EQ(e->message, "RAM pressure 95.0%; flushed kernel pagecache/dentries/inodes");
      EXPECT_EQ(e->action, "dropped_caches");
    }
  }
  // Two checks were made, one healed and one quiet, but only one of them counts as a run.
  EXPECT_EQ(w->Summary().stats.at("memory.pressure").total_runs, 1);

  // 97.25 has an exact binary form, so one decimal is a tie that rounds to the even digit: 97.2,
  // not 97.3. The action is set although the flush failed, because it names what was tried.
  std::optional<Event> failed = memoryCheck(*w, 97.25, failing);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->severity, "warn");
  EXPECT_EQ(failed->message, "RAM pressure 97.2%; flush FAILED: sync error err=<nil> exit=1");
  EXPECT_EQ(failed->action, "dropped_caches");

  // No reading is a warning of its own, not a use of zero, which would pass as a quiet success.
  std::optional<Event> unread = memoryCheck(*w, std::nullopt, drop);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->severity, "warn");
  EXPECT_EQ(unread->message, "could not read /proc/meminfo; skipping RAM check");
}

// Three of the five rows survive: "bad line" has too few fields and "x%" is not a number, while
// the fractional 50.5% is accepted. The header is dropped by its position, so a listing with
// nothing else gives no mounts.
TEST(ReadingsTest, MountsFromPortableDf) {
  const std::string listing =
      "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
      "/dev/sda1        100000000  92000000   8000000      92% /\n"
      "/dev/sdb1        100000000  91000000   9000000      91% /srv/data\n"
      "bad line\n"
      "/dev/sdc1        1 1 1 x% /odd\n"
      "/dev/sdd1        100 50 50 50.5% /srv/half\n";
  std::vector<mountPoint> mounts = parseDfOutput(listing);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].Path, "/");
  EXPECT_EQ(mounts[0].UsePct, 92);
  EXPECT_EQ(mounts[1].Path, "/srv/data");
  EXPECT_EQ(mounts[1].UsePct, 91);
  EXPECT_EQ(mounts[2].Path, "/srv/half");
  EXPECT_EQ(mounts[2].UsePct, 50.5);
  EXPECT_THAT(parseDfOutput("Filesystem 1024-blocks Used Available Capacity Mounted on\n"),
              IsEmpty());

  // A mount under 92 % is not looked at: no search, no event, no pass.
  auto w = NewWatchdog(nullptr, nullptr);
  EXPECT_THAT(diskCheck(*w, {mounts[1]}), IsEmpty());
}

// 1023 is the last value shown in plain bytes, and 1536 is 1.5 times 1024. The quoting is tested
// by a real bash, and printf gets the text as the argument of %s so that backslashes in it are not
// read as escapes.
TEST(ReadingsTest, HumanBytesAndShellQuote) {
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1536), "1.50 KB");
  EXPECT_EQ(humanBytes(1048576), "1.00 MB");
  EXPECT_EQ(humanBytes(5LL << 40), "5.00 TB");

  for (std::string text : {"/var/log/my app.log", "/var/log/$HOME.log", "/var/log/it's.log",
                           "`id` $(id) \\ \" ;|&*?"}) {
    // The shell hands back exactly the text.
    exec::RunResult r = exec::Run("bash", {"-c", "printf %s " + shellQuote(text)});
    EXPECT_EQ(r.stdout_text, text) << shellQuote(text);
  }
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

// The load is whatever the host has at the moment, so only the range is fixed. The call takes at
// least the 100 ms between its two samples.
TEST(ReadingsTest, CPUUsageOfThisHostIsAPercentage) {
  std::optional<double> cpu = ReadCPUUsage();
  ASSERT_TRUE(cpu);
  EXPECT_GE(*cpu, 0);
  EXPECT_LE(*cpu, 100);
}

// The data trees show why the order of rules matters: mariadb.log and error.log.2 pass by their
// ending before the tree is considered, while error_log.ibd and error.php are refused despite the
// word "error". site.ACCESS.txt needs the match to ignore case.
TEST(ReadingsTest, LogCandidatesByNameAndTree) {
  struct Case {
    std::string path;
    bool taken;
  } cases[] = {
      {"/var/log/apache2/error_log.1", true},  // "error" in the name
      {"/var/log/syslog.log.3", true},
      {"/var/log/nginx/access.log.gz", false},
      {"/var/log/x.zip", false},
      {"/var/log/mysql/slow-queries.txt", true},
      {"/var/log/site.ACCESS.txt", true},
      {"/var/log/messages", false},
      {"/var/lib/mysql/shop/error_log.ibd", false},  // table data
      {"/var/lib/mysql/shop/audit.frm", false},
      {"/var/lib/mysql/mariadb.log", true},
      {"/home/vhosts/a.example/public_html/error.php", false},  // site content
      {"/home/vhosts/a.example/logs/error.log.2", true},
      {"/var/www/html/slow.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLogCandidate(c.path), c.taken) << c.path;
}

// Both limits are exclusive: a sleeping connection is ended from 301 s and a waiting one from 61
// s. The scheduler, replication and system user rows have waited 9000 s and still must be left
// alone, since a State that speaks of waiting is normal for them.
TEST(ReadingsTest, ProcessListConnectionsToEnd) {
  // The parser drops the first line whatever it holds, so each case needs this one in front of its
  // row.
  const std::string header = "Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\tProgress\n";
  struct Case {
    std::string name, line;
    std::vector<int64_t> ended;
  } cases[] = {
      {"sleeping 301 s", "7\tapp\tlocalhost\tshop\tSleep\t301\t\tNULL\t0.000\n", {7}},
      {"sleeping 300 s", "7\tapp\tlocalhost\tshop\tSleep\t300\t\tNULL\t0.000\n", {}},
      {"waiting for a lock 61 s",
       "8\tapp\tlocalhost\tshop\tQuery\t61\tWaiting for table metadata lock\tALTER TABLE "
       "t\t0.000\n",
       {8}},
      {"waiting 60 s",
       "8\tapp\tlocalhost\tshop\tQuery\t60\tWaiting for table metadata lock\tALTER TABLE "
       "t\t0.000\n",
       {}},
      {"event scheduler",
       "5\tevent_scheduler\tlocalhost\tNULL\tDaemon\t9000\tWaiting on empty queue\tNULL\t0.000\n",
       {}},
      {"replication sender",
       "9\trepl\t10.0.0.2:5000\tNULL\tBinlog Dump\t9000\tMaster has sent all binlog to slave; "
       "waiting for more updates\tNULL\t0.000\n",
       {}},
      {"replication receiver",
       "3\tsystem user\t\tNULL\tSlave_IO\t9000\tWaiting for master to send event\tNULL\t0.000\n",
       {}},
      {"system user querying",
       "4\tsystem user\t\tNULL\tQuery\t9000\tWaiting for next activity\tNULL\t0.000\n",
       {}},
      {"six fields", "10\tapp\tlocalhost\tshop\tSleep\t900\n", {}},
      {"bordered table", "| 11 | app | localhost | shop | Sleep | 900 |  | NULL | 0.000 |\n", {}},
  };
  // The last two rows sleep for 900 s, well past the limit, and are kept only because of their
  // shape: one ends before the State column, the other has no tabs to split on.
  for (const Case& c : cases) {
    EXPECT_EQ(processListKillIDs(header + c.line), c.ended) << c.name;
  }
  // The header line alone, and a header that looks like a connection.
  EXPECT_THAT(processListKillIDs("7\tapp\tlocalhost\tshop\tSleep\t900\t\tNULL\n"), IsEmpty());
  // Several connections come back in the order of the listing.
  EXPECT_THAT(processListKillIDs(header + cases[0].line + cases[2].line), ElementsAre(7, 8));
}

}  // namespace
}  // namespace yolvanex::watchdog
