// The export and the stored backup of a table holding NULLs, every byte value
// and non-ASCII text, on the real servers: the export is the dump tool's own
// output cleaned by the whole-text functions, byte for byte; the backup and a
// compressed export expand to the same bytes; the backup restores the same
// rows. And a dump past the limit is never sent nor stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/files.h"
#include "handlers/databases/dump_peer_test_support.h"
#include "handlers/databases/transfer.h"
#include "installer/digest.h"
#include "sqlclient/dump.h"
#include "sqlclient/dump_native.h"

namespace yolvanex::handlers::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every byte value, as hexadecimal digits.
std::string AllBytesHex() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (int b = 0; b < 256; ++b) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

// Text that meets every cleaning rule from inside a value: quotes, a
// backslash, ";;", comments, a definer clause, line feeds, a line that
// is a whole meta-command line of the PostgreSQL dump tool, and letters
// beyond ASCII.
constexpr std::string_view kTrickyText =
    "Grüße, 日本語, 🎉 'q' \"d\" `b` \\ ;; /*!50017 DEFINER=`a`@`b`*/ CREATE "
    "DEFINER=`x`@`y`\n\\restrict k\n\\unrestrict k\nDELIMITER ;;\n";

struct EngineCase {
  std::string engine;
  std::string schema;     // the table and what else the dump must carry
  std::string rows;       // fills it: 3000 rows, some of them NULL
  std::string damage;     // changes the rows before the restore
  std::string rows_hash;  // one text naming every row's values
};

std::vector<EngineCase> Cases() {
  const std::string text(kTrickyText);
  return {
      {.engine = "mariadb",
       .schema = "CREATE TABLE mix (id INT PRIMARY KEY, t TEXT CHARACTER SET utf8mb4, b BLOB, n "
                 "INT NULL);"
                 "CREATE TRIGGER mix_trg BEFORE INSERT ON mix FOR EACH ROW BEGIN SET NEW.n = "
                 "IFNULL(NEW.n, NULL); END",
       .rows = "INSERT INTO mix SELECT seq, IF(seq % 7 = 0, NULL, CONCAT(" + json(text).dump() +
               ", seq)), IF(seq % 11 = 0, NULL, CONCAT(SUBSTRING(UNHEX('" + AllBytesHex() +
               "'), seq % 256 + 1), SUBSTRING(UNHEX('" + AllBytesHex() +
               "'), 1, seq % 256))), IF(seq % 5 = 0, NULL, seq * 3) FROM seq_1_to_3000",
       .damage = "DELETE FROM mix WHERE id > 100; UPDATE mix SET t = 'changed', b = NULL",
       .rows_hash = "SELECT CONCAT(COUNT(*), ':', SUM(CRC32(CONCAT(id, '|', IFNULL(HEX(t), 'N'), "
                    "'|', IFNULL(HEX(b), 'N'), '|', IFNULL(n, 'N'))))) FROM mix"},
      {.engine = "postgresql",
       .schema = "CREATE TABLE mix (id int PRIMARY KEY, t text, b bytea, n int)",
       .rows = "INSERT INTO mix SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE " +
               sqlclient::QuoteLiteral(text) +
               " || g END, CASE WHEN g % 11 = 0 THEN NULL ELSE substring(decode('" + AllBytesHex() +
               "', 'hex') FROM g % 256 + 1) || substring(decode('" + AllBytesHex() +
               "', 'hex') FOR g % 256) END, CASE WHEN g % 5 = 0 THEN NULL ELSE g * 3 END FROM "
               "generate_series(1, 3000) g",
       .damage = "DELETE FROM mix WHERE id > 100; UPDATE mix SET t = 'changed', b = NULL",
       .rows_hash = "SELECT count(*) || ':' || md5(string_agg(id || '|' || "
                    "coalesce(encode(convert_to(t, 'UTF8'), 'hex'), 'N') || '|' || "
                    "coalesce(encode(b, 'hex'), 'N') || '|' || coalesce(n::text, 'N'), ',' ORDER "
                    "BY id)) FROM mix"},
  };
}

class DatabaseDumpIdentityTest : public DatabaseDumpPeerTest {
 protected:
  // GET .../export with its query.
  http::ResponseRecorder Export(const std::string& id, const std::string& query) {
    http::ResponseRecorder w;
    http::Request r =
        http::NewRequest("GET", "https://panel.example/api/databases/" + id + "/export" + query);
    r.SetPathValue("id", id);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    h_.Export(w, r);
    return w;
  }
  // What the dump was before it streamed: the header and the tool's whole
  // output, cleaned by the whole-text functions.
  std::string WholeTextDump(const db::DatabaseInstance& inst) {
    using namespace std::chrono_literals;
    sqlclient::StringSink raw;
    EXPECT_TRUE(raw.Write(std::string(sqlclient::kDumpHeaderPrefix) + inst.engine + "\n"));
    auto st = sqlclient::nativeDump(core::Context::Background().WithTimeout(120s), inst, raw);
    EXPECT_TRUE(st) << st.error().message();
    std::string text = sqlclient::dropRestrictLines(raw.bytes());
    return inst.engine == "postgresql" ? text : sqlclient::stripNativeDefiners(text);
  }
  static std::string Expanded(std::string_view gzip) {
    auto text = decodeDump(gzip);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : "";
  }
  std::vector<std::string> BackupDirEntries(const std::string& id) {
    std::vector<std::string> names;
    const fs::path dir = Storage() + "/backups/" + id;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(DatabaseDumpIdentityTest, ExportBackupAndRestoreKeepEveryByte) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.engine);
    const std::string name = "ident_" + c.engine;
    const std::string id = Create(name, c.engine);
    ASSERT_FALSE(id.empty());
    auto admin = Admin(c.engine, name);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->Exec(core::Context::Background(), c.schema));
    ASSERT_TRUE(admin->Exec(core::Context::Background(), c.rows));
    const std::string rows = First(*admin, c.rows_hash);
    ASSERT_TRUE(rows.starts_with("3000:")) << rows;

    // Large enough that the tool's output arrives in many pieces.
    auto plain = Export(id, "");
    ASSERT_EQ(plain.code(), 200) << plain.body().substr(0, 300);
    EXPECT_GT(plain.body().size(), size_t{1} << 20);
    EXPECT_EQ(plain.result_header().Get("Content-Type"), "application/sql");
    EXPECT_TRUE(plain.body() == WholeTextDump(Instance(id)))
        << "the export differs from the tool's output cleaned whole";

    auto compressed = Export(id, "?gzip=1");
    ASSERT_EQ(compressed.code(), 200);
    EXPECT_EQ(compressed.result_header().Get("Content-Type"), "application/gzip");
    EXPECT_TRUE(Expanded(compressed.body()) == plain.body());

    auto made = Call(&DatabaseHandler::CreateBackup, "", id);
    ASSERT_EQ(made.code(), 200) << made.body();
    const json backup = json::parse(made.body())["data"];
    const std::string backup_id = backup["id"];
    auto file = core::ReadFile(FilePath(id, backup_id));
    ASSERT_TRUE(file);
    EXPECT_EQ(backup["size_bytes"], file->size());
    EXPECT_EQ(backup["sha256"], installer::Sha256Hex(*file));
    EXPECT_TRUE(Expanded(*file) == plain.body()) << "the backup expands to other bytes";
    // Only the finished file is left in the directory.
    EXPECT_EQ(BackupDirEntries(id), std::vector<std::string>{backup_id + ".sql.gz"});

    ASSERT_TRUE(admin->Exec(core::Context::Background(), c.damage));
    ASSERT_NE(First(*admin, c.rows_hash), rows);
    auto restored =
        OnBackup(&DatabaseHandler::RestoreBackup, id, backup_id, json{{"confirm", name}}.dump());
    ASSERT_EQ(restored.code(), 200) << restored.body();
    EXPECT_EQ(First(*admin, c.rows_hash), rows);
  }
}

TEST_F(DatabaseDumpIdentityTest, ADumpPastTheLimitIsNeitherSentNorStored) {
  // 17 rows of 8 MiB: the tool's output passes 128 MiB near its end.
  const std::string name = "ident_big";
  const std::string id = Create(name, "postgresql");
  ASSERT_FALSE(id.empty());
  auto admin = Admin("postgresql", name);
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(core::Context::Background(),
                          "CREATE TABLE big (id int, v text); INSERT INTO big SELECT g, "
                          "repeat(md5(g::text), 262144) FROM generate_series(1, 17) g"));
  const std::string refused =
      "native dump failed; ensure matching dump tools and permissions are installed (dump "
      "exceeds 128 MB limit)";
  for (const std::string query : {"", "?gzip=1"}) {
    auto w = Export(id, query);
    EXPECT_EQ(w.code(), 400) << query;
    EXPECT_EQ(Error(w), refused) << query;
    EXPECT_EQ(w.result_header().Get("Content-Disposition"), "") << query;
  }
  EXPECT_EQ(Operations(id, "export"), "");

  auto made = Call(&DatabaseHandler::CreateBackup, "", id);
  EXPECT_EQ(made.code(), 400);
  EXPECT_EQ(Error(made), refused);
  EXPECT_EQ(Operations(id, "backup"), "failed:Dump failed;");
  EXPECT_EQ(Count("SELECT count(*) FROM db_backups WHERE instance_id = ?", std::stoll(id)), 0);
  EXPECT_EQ(BackupDirEntries(id), std::vector<std::string>{});
}

}  // namespace
}  // namespace yolvanex::handlers::testing
