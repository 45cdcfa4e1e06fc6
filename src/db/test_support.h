#pragma once

// Helpers shared by the tests of the stores and of the layers above them: a
// temporary directory, the five migrated stores, and one-value reads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/manager.h"
#include "db/pool.h"

namespace yolvanex::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yol-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A store of `m` by its file's name: "system", "web", "database", "mail" or
// "dns".
inline DB& Store(const Manager& m, std::string_view name) {
  if (name == "system") return m.System();
  if (name == "web") return m.Web();
  if (name == "database") return m.Database();
  if (name == "mail") return m.Mail();
  return m.DNS();
}

// Opens the five stores in `dir` into `stores` and migrates them; a fatal
// failure of the calling test when either fails, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
inline void OpenMigratedStores(std::string_view dir, std::optional<Manager>& stores) {
  auto m = NewManager(dir);
  ASSERT_TRUE(m) << m.error().message();
  stores.emplace(std::move(*m));
  ASSERT_TRUE(stores->MigrateAll());
}

// A fixture with the five stores opened and migrated in a fresh directory.
// A derived SetUp calls this one first and stops when it failed.
class MigratedStoresTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenMigratedStores(dir_.path(), stores_); }

  TempDir dir_;
  std::optional<Manager> stores_;
};

// The first column of the first row as text ("NULL" for NULL), or the error.
template <typename Q, typename... Args>
std::string One(Q& q, std::string_view sql, const Args&... args) {
  std::optional<std::string> v;
  auto st = q.QueryRow(sql, args...).Scan(v);
  if (!st) return "error: " + st.error().message();
  return v.value_or("NULL");
}

// Every table and index definition and every row of a store, as text, to
// see that a run changed nothing.
template <typename Q>
std::string Snapshot(Q& q) {
  std::string out;
  auto objects =
      q.Query("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
  if (!objects) return "error: " + objects.error().message();
  std::vector<std::string> tables;
  while (objects->Next()) {
    std::string type(objects->Text(0)), name(objects->Text(1));
    out += type + " " + name + ": " + std::string(objects->Text(2)) + "\n";
    if (type == "table") tables.push_back(name);
  }
  for (const std::string& table : tables) {
    auto rows = q.Query("SELECT * FROM " + table + " ORDER BY 1");
    if (!rows) return "error: " + rows.error().message();
    while (rows->Next()) {
      out += table + ":";
      for (int i = 0; i < rows->ColumnCount(); ++i) {
        out += rows->IsNull(i) ? std::string(" NULL") : " '" + std::string(rows->Text(i)) + "'";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace yolvanex::db::testing
