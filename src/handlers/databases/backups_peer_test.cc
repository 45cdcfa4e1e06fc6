// Stored backups on each engine: the files beside the store, their rows and
// checksums, downloads and deletes, and the refusals of a changed, missing or
// foreign backup.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/gotime.h"
#include "exec/run.h"
#include "handlers/databases/dump_peer_test_support.h"

namespace yolvanex::handlers::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DatabaseBackupsTest : public DatabaseDumpPeerTest {
 protected:
  static std::string Tool(const std::string& program, const std::vector<std::string>& args) {
    auto r = exec::Run(program, args);
    EXPECT_TRUE(exec::Succeeded(r)) << program << ": " << r.stderr_text;
    return r.stdout_text;
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  int64_t Recorded(const std::string& id) {
    return Count("SELECT count(*) FROM db_operations WHERE instance_id = ?", std::stoll(id));
  }
  int64_t Rows(const std::string& id) {
    return Count("SELECT count(*) FROM db_backups WHERE instance_id = ?", std::stoll(id));
  }
};

TEST_F(DatabaseBackupsTest, BackupsOfEachEngineAreCheckedFiles) {
  for (const std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "bk_" + engine;
    const std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    auto admin = Admin(engine, name);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->Exec(core::Context::Background(),
                            "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO t "
                            "VALUES (1, 'kept')"));
    auto listed = Call(&DatabaseHandler::ListBackups, "", id);
    EXPECT_EQ(listed.body(), R"({"success":true,"data":{"items":[]}})"
                             "\n");

    auto made = Call(&DatabaseHandler::CreateBackup, "", id);
    ASSERT_EQ(made.code(), 200) << made.body();
    const json first = Data(made);
    const std::string backup = first["id"];
    EXPECT_EQ(backup.size(), 32u);
    EXPECT_EQ(backup.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first["instance_id"], std::stoll(id));
    EXPECT_EQ(first["name"], name);
    EXPECT_EQ(first["engine"], engine);
    EXPECT_EQ(first["reason"], "manual");
    EXPECT_TRUE(core::ParseRFC3339(first["created_at"].get<std::string>()));
    const std::string file = FilePath(id, backup);
    EXPECT_EQ(Mode(file), 0600);
    EXPECT_EQ(Mode(Storage() + "/backups/" + id), 0700);
    EXPECT_EQ(Mode(Storage() + "/backups"), 0700);
    EXPECT_EQ(Tool("sha256sum", {file}).substr(0, 64), first["sha256"]);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), first["size_bytes"]);
    EXPECT_EQ(Operations(id, "backup"), "completed:" + backup + ";");

    auto second = Call(&DatabaseHandler::CreateBackup, "", id);
    ASSERT_EQ(second.code(), 200);
    const json items = Data(Call(&DatabaseHandler::ListBackups, "", id))["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], Data(second));
    EXPECT_EQ(items[1], first);

    const int64_t recorded_before = Recorded(id);
    auto download = OnBackup(&DatabaseHandler::DownloadBackup, id, backup);
    ASSERT_EQ(download.code(), 200);
    EXPECT_EQ(download.result_header().Get("Content-Type"), "application/gzip");
    EXPECT_EQ(download.result_header().Get("Content-Disposition"),
              "attachment; filename=\"" + name + "-" + backup + ".sql.gz\"");
    EXPECT_EQ(download.result_header().Get("Cache-Control"), "no-store");
    std::ifstream in(file, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(download.body(), stored);
    EXPECT_TRUE(Tool("gzip", {"-dc", file}).starts_with("-- yolVanex engine=" + engine + "\n"));
    EXPECT_EQ(Recorded(id), recorded_before) << "a download records nothing";
  }
}

TEST_F(DatabaseBackupsTest, ChangedMissingAndForeignBackups) {
  const std::string id = Create("bk_tamper", "sqlite");
  const std::string other = Create("bk_other", "sqlite");
  const std::string a = Data(Call(&DatabaseHandler::CreateBackup, "", id))["id"];
  const std::string b = Data(Call(&DatabaseHandler::CreateBackup, "", id))["id"];
  const std::string foreign = Data(Call(&DatabaseHandler::CreateBackup, "", other))["id"];
  ASSERT_FALSE(a.empty() || b.empty() || foreign.empty());
  fs::create_directories(Storage() + "/x");
  std::ofstream(Storage() + "/x.sql.gz") << "outside";

  {  // one byte changed
    std::fstream f(FilePath(id, a), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('\x5a');
  }
  fs::remove(FilePath(id, b));
  struct Case {
    std::string backup;
    int download, remove;
    std::string download_error, remove_error;
  };
  const Case cases[] = {
      {b, 404, 404, "backup file missing", "backup file missing"},
      {foreign, 404, 404, "backup not found", "backup not found"},
      {"0123456789abcdef0123456789abcdef", 404, 404, "backup not found", "backup not found"},
      {"../../x", 404, 404, "backup not found", "backup not found"},
      {a, 404, 200, "backup checksum mismatch; restore blocked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    auto got = OnBackup(&DatabaseHandler::DownloadBackup, id, c.backup);
    EXPECT_EQ(got.code(), c.download);
    EXPECT_EQ(Error(got), c.download_error);
    got = OnBackup(&DatabaseHandler::DeleteBackup, id, c.backup);
    EXPECT_EQ(got.code(), c.remove) << got.body();
    EXPECT_EQ(Error(got), c.remove_error);
  }
  // The damaged backup went with its row; the missing one keeps its row.
  EXPECT_FALSE(fs::exists(FilePath(id, a)));
  EXPECT_EQ(Rows(id), 1);
  EXPECT_EQ(Operations(id, "delete_backup"), "completed:" + a + ";");
  EXPECT_TRUE(fs::exists(FilePath(other, foreign)));
  EXPECT_TRUE(fs::exists(Storage() + "/x.sql.gz"));
}

TEST_F(DatabaseBackupsTest, AFailedDumpLeavesOnlyItsRecord) {
  const std::string id = Create("bk_fts", "sqlite");
  auto admin = Admin("sqlite", "bk_fts");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(core::Context::Background(), "CREATE VIRTUAL TABLE d USING fts5(b)"));
  auto made = Call(&DatabaseHandler::CreateBackup, "", id);
  EXPECT_EQ(made.code(), 400);
  EXPECT_EQ(Error(made),
            "SQL export of SQLite virtual tables is unsupported; use a native SQLite file backup");
  EXPECT_EQ(Operations(id, "backup"), "failed:Dump failed;");
  EXPECT_EQ(Rows(id), 0);
  EXPECT_FALSE(fs::exists(Storage() + "/backups/" + id) &&
               !fs::is_empty(Storage() + "/backups/" + id));
}

TEST_F(DatabaseBackupsTest, BackupsOfOneInstanceRunOneAfterTheOther) {
  const std::string id = Create("bk_pair", "sqlite");
  auto admin = Admin("sqlite", "bk_pair");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(core::Context::Background(),
                          "CREATE TABLE b (v BLOB); INSERT INTO b VALUES (randomblob(4000000))"));
  json made[2];
  std::thread one([&] { made[0] = Data(Call(&DatabaseHandler::CreateBackup, "", id)); });
  std::thread two([&] { made[1] = Data(Call(&DatabaseHandler::CreateBackup, "", id)); });
  one.join();
  two.join();
  ASSERT_TRUE(made[0].is_object() && made[1].is_object());
  if (made[0]["created_at"] > made[1]["created_at"]) std::swap(made[0], made[1]);
  // The later one was dumped after the earlier one's file was written.
  auto written = fs::last_write_time(FilePath(id, made[0]["id"]));
  auto later = core::ParseRFC3339(made[1]["created_at"].get<std::string>());
  ASSERT_TRUE(later);
  const auto written_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::file_clock::to_sys(written).time_since_epoch())
                              .count();
  EXPECT_LT(written_ns, later->UnixNano());
}

}  // namespace
}  // namespace yolvanex::handlers::testing
