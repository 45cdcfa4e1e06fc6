#pragma once

// A real System store in a temporary directory, migrated as the daemon
// migrates it, for the tests of code that reads and writes it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_support.h"

namespace yolvanex::auth::testing {

class SystemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = db::openDB(dir_.path(), "system");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto st = db::migrate(*store_, db::systemStatements());
    ASSERT_TRUE(st) << st.error().message();
  }

  db::DB& store() { return *store_; }

  // The first column of the first row as text ("NULL" for NULL), or the error.
  template <typename... Args>
  std::string One(std::string_view sql, const Args&... args) {
    return db::testing::One(*store_, sql, args...);
  }

 private:
  db::testing::TempDir dir_;
  std::unique_ptr<db::DB> store_;
};

}  // namespace yolvanex::auth::testing
