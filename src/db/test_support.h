#pragma once

// Helpers shared by the db tests: a temporary directory and one-value reads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

// The first column of the first row as text ("NULL" for NULL), or the error.
template <typename Q, typename... Args>
std::string One(Q& q, std::string_view sql, const Args&... args) {
  std::optional<std::string> v;
  auto st = q.QueryRow(sql, args...).Scan(v);
  if (!st) return "error: " + st.error().message();
  return v.value_or("NULL");
}

}  // namespace yolvanex::db::testing
