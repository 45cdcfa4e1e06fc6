// The database family against real stores and a real MariaDB server: the
// five migrated stores of a Manager, one of them corrupted on disk, and
// mariadbd on the default socket path inside the sandbox, restarted (or not)
// by the faked service manager.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "log/test_support.h"
#include "peers/peer.h"
#include "sandbox/sandbox.h"
#include "watchdog/database_checks.h"
#include "watchdog/fake_units.h"
#include "watchdog/families.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::One;
using log::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kSystemctl;
using ::testing::StartsWith;

constexpr std::string_view kStores[] = {"system", "web", "database", "mail", "dns"};

// A search path on which bash is found and mysqladmin is not.
class WithoutMysqladmin {
 public:
  WithoutMysqladmin() {
    fs::create_directories(dir_);
    fs::create_symlink("/bin/bash", dir_ + "/bash");
  }
  ~WithoutMysqladmin() { fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_ = peers::MakeTempDir("yol-bin");
};

std::vector<std::vector<std::string>> Restarts() {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : sandbox::Calls(kSystemctl)) {
    if (!c.Args().empty() && c.Args()[0] == "restart") out.push_back(c.Args());
  }
  return out;
}

// Rewrites `length` bytes at `offset` of the page `page` of the file.
void Overwrite(const std::string& file, int64_t page, size_t offset, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), (page - 1) * 4096 + offset),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class StoreChecksTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    auto m = db::NewManager(dir_.path());
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(m->MigrateAll());
    // A table of our own in two stores, one row per page slot of its index.
    for (db::DB* store : {&m->Web(), &m->Mail()}) {
      ASSERT_TRUE(store->Exec("CREATE TABLE probe (a INTEGER PRIMARY KEY, b TEXT)"));
      ASSERT_TRUE(store->Exec("CREATE INDEX probe_b ON probe (b)"));
      ASSERT_TRUE(store->Exec(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) "
          "INSERT INTO probe SELECT x, 'v' || x FROM c"));
      ASSERT_TRUE(store->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    ASSERT_TRUE(m->Close());
  }

  // The stores opened again after the test changed their files.
  void Open() {
    auto m = db::NewManager(dir_.path());
    ASSERT_TRUE(m) << m.error().message();
    stores_.emplace(std::move(*m));
    w_ = NewWatchdog(&*stores_, nullptr, {WithClock(clock_, [](auto) {})});
  }
  int64_t RootPage(const std::string& store, const std::string& name) {
    auto conn = db::Conn::Open(dir_ / store, {});
    int64_t page = 0;
    EXPECT_TRUE(
        (*conn)->QueryRow("SELECT rootpage FROM sqlite_master WHERE name = ?", name).Scan(page));
    return page;
  }
  std::vector<Event> Run() { return checkDatabaseFamily(*w_, core::Context::Background()); }
  int64_t Runs(const std::string& check) {
    auto stats = w_->Summary().stats;
    return stats.contains(check) ? stats.at(check).total_runs : 0;
  }

  WithoutMysqladmin bin_;
  ScopedEnv path_{"PATH", bin_.dir()};
  db::testing::TempDir dir_;
  core::FakeClock clock_{core::Time::FromUnix(1'797'408'000)};
  std::optional<db::Manager> stores_;
  std::unique_ptr<Watchdog> w_;
};

TEST_F(StoreChecksTest, FullCheckFirstThenQuickUntilSixHoursHavePassed) {
  Open();
  EXPECT_THAT(Run(), IsEmpty());
  for (std::string_view name : kStores) {
    EXPECT_EQ(Runs("sqlite.integrity." + std::string(name)), 1) << name;
    EXPECT_EQ(Runs("sqlite.quick_check." + std::string(name)), 0) << name;
  }
  clock_.Advance(6h - 1s);
  EXPECT_THAT(Run(), IsEmpty());
  EXPECT_EQ(Runs("sqlite.integrity.web"), 1);
  EXPECT_EQ(Runs("sqlite.quick_check.web"), 1);
  clock_.Advance(1s);
  EXPECT_THAT(Run(), IsEmpty());
  EXPECT_EQ(Runs("sqlite.integrity.web"), 2);
  EXPECT_EQ(Runs("sqlite.quick_check.web"), 1);
  // No MariaDB tools on the path: the server is not watched at all.
  EXPECT_EQ(Runs("mariadb.alive"), 0);
  EXPECT_THAT(Restarts(), IsEmpty());
}

TEST_F(StoreChecksTest, ACorruptIndexIsRepairedIntoTheOpenStore) {
  // One index entry's key changed: the index no longer matches its table.
  const std::string web = dir_ / "web.db";
  std::string page = *core::ReadFile(web);
  const int64_t root = RootPage("web.db", "probe_b");
  const size_t at = page.substr((root - 1) * 4096, 4096).rfind("v1");
  ASSERT_NE(at, std::string::npos);
  Overwrite(web, root, at, "z");
  Open();

  // A pooled connection that was open before the repair.
  auto held = stores_->Web().Acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(One(*held, "SELECT count(*) FROM probe"), "20");

  std::vector<Event> events = Run();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].check, "sqlite.integrity.web");
  EXPECT_EQ(events[0].severity, "healed");
  EXPECT_EQ(events[0].service, "web");
  EXPECT_EQ(events[0].action, "REINDEX + VACUUM INTO (file replaced)");
  EXPECT_THAT(events[0].message, StartsWith("sqlite web corruption detected (row "));
  EXPECT_THAT(events[0].message,
              HasSubstr(" missing from index probe_b) — auto-repair OK: REINDEX + VACUUM INTO "
                        "(file replaced)"));

  // The daemon's pool reads and writes the repaired store.
  EXPECT_EQ(One(stores_->Web(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(One(stores_->Web(), "SELECT count(*) FROM probe WHERE b LIKE 'v%'"), "20");
  EXPECT_TRUE(stores_->Web().Exec("INSERT INTO probe (b) VALUES ('after')"));
  EXPECT_EQ(One(stores_->Web(), "SELECT count(*) FROM probe"), "21");
  EXPECT_EQ(One(stores_->Web(), "SELECT count(*) FROM domains"), "0");
  EXPECT_EQ(One(*held, "SELECT count(*) FROM probe"), "21");
  held->Release();
  // So does a connection opened afresh, and the corrupt original is kept.
  auto fresh = db::Conn::Open(web, {});
  EXPECT_EQ(One(**fresh, "SELECT count(*) FROM probe"), "21");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename();
    if (name.starts_with("web.db.corrupt-") && !name.ends_with("-wal")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0], ::testing::MatchesRegex(R"(web\.db\.corrupt-[0-9]{8}T[0-9]{6}Z)"));
  auto original = db::Conn::Open(dir_ / kept[0], {.read_only = true});
  EXPECT_NE(One(**original, "PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(fs::exists(web + ".repaired"));

  // The next full pass finds it sound.
  clock_.Advance(6h);
  EXPECT_THAT(Run(), IsEmpty());
}

TEST_F(StoreChecksTest, AStoreThatCannotBeRepairedBreaksTheCircuit) {
  // The table's own page loses its cell pointers.
  Overwrite(dir_ / "mail.db", RootPage("mail.db", "probe"), 8, std::string(64, '\xff'));
  Open();
  std::vector<Event> events = Run();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].check, "sqlite.integrity.mail");
  EXPECT_EQ(events[0].severity, "circuit_broken");
  EXPECT_EQ(events[0].service, "mail");
  // The damage stops the repair at its first step that reads the table:
  // usually REINDEX, rarely (seen once under load) only the copy after it.
  EXPECT_THAT(events[0].action, ::testing::AnyOf("REINDEX", "VACUUM-INTO failed"));
  EXPECT_THAT(events[0].message, StartsWith("sqlite mail corruption detected ("));
  EXPECT_THAT(events[0].message, HasSubstr(") — auto-repair FAILED: "));
  EXPECT_EQ(Runs("sqlite.integrity.web"), 1);
}

// mariadbd on /run/mysqld/mysqld.sock, the path the client tools use by
// default; a restart through the faked systemctl brings it back when the
// case says so.
class MariaDBCheckTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    w_ = NewWatchdog(nullptr, nullptr, {WithClock(clock_, [this](auto) {
                       auto restarts = Restarts();
                       if (restart_starts_ && !server_ && !restarts.empty() &&
                           restarts.back() == std::vector<std::string>{"restart", "mariadb"}) {
                         Start();
                       }
                     })});
  }
  void Start() {
    server_.emplace(peers::MariaDBOptions{
        .dir = "/run/mysqld", .port = peers::FreeLoopbackPort(), .log_bin = false});
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  std::vector<std::string> Run() {
    std::vector<std::string> out;
    for (const Event& e : checkMariaDB(*w_, core::Context::Background())) {
      out.push_back(e.check + " " + e.severity + " " + e.message + " [" + e.action + "] " +
                    e.service);
    }
    return out;
  }

  core::FakeClock clock_{core::Time::FromUnix(1'797'408'000)};
  bool restart_starts_ = false;
  std::optional<peers::MariaDB> server_;
  std::unique_ptr<Watchdog> w_;
};

TEST_F(MariaDBCheckTest, ARunningServerCountsAPass) {
  Start();
  EXPECT_THAT(Run(), IsEmpty());
  EXPECT_EQ(w_->Summary().stats.at("mariadb.alive").total_runs, 1);
  EXPECT_THAT(Restarts(), IsEmpty());
}

TEST_F(MariaDBCheckTest, AStoppedServerIsRestarted) {
  restart_starts_ = true;
  EXPECT_THAT(Run(), ElementsAre("mariadb.alive healed MariaDB ping failed; service restarted OK "
                                 "[restarted] mariadb"));
  EXPECT_THAT(Restarts(), ElementsAre(ElementsAre("restart", "mariadb")));
  // Up again: the next cycle only counts a pass.
  EXPECT_THAT(Run(), IsEmpty());
  EXPECT_EQ(Restarts().size(), 1u);
}

TEST_F(MariaDBCheckTest, AServerThatStaysDownIsRestartedEveryCycle) {
  const std::string down =
      "mariadb.alive critical MariaDB still down after restart — check journalctl -u mariadb -n "
      "50 [restart_failed] mariadb";
  EXPECT_THAT(Run(), ElementsAre(down));
  EXPECT_THAT(Run(), ElementsAre(down));
  EXPECT_EQ(Restarts().size(), 2u);
}

}  // namespace
}  // namespace yolvanex::watchdog
