/*
 * Runs the cache on statements of an in-memory database, checking which one it gives up and which
 * of two copies it keeps. Each cache is local to its test body, so its destructor finalizes what
 * it holds before TearDown closes the database; a statement taken and not put back would make that
 * close fail.
 */
#include "db/statement_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::db::internal {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  // Every statement must be finalized before the close succeeds.
  void TearDown() override { EXPECT_EQ(sqlite3_close(db_), SQLITE_OK); }

  StatementCache::Entry Prepared(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    return {sql, stmt};
  }

  sqlite3* db_ = nullptr;
};

TEST_F(StatementCacheTest, AFullCacheGivesUpItsLeastRecentlyUsedStatement) {
  StatementCache cache(3);
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) cache.Put(Prepared(sql));
  // Use makes "SELECT 1" the most recent, so "SELECT 2" goes for the next.
  auto hot = cache.Take("SELECT 1");
  ASSERT_TRUE(hot);
  sqlite3_stmt* hot_stmt = hot->stmt;
  cache.Put(std::move(*hot));
  // The order is now 2, 3, 1 and all three places are filled; this Put drops 2 and leaves 3, 1, 4.
  cache.Put(Prepared("SELECT 4"));

  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Take("SELECT 2"));
  auto again = cache.Take("SELECT 1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stmt, hot_stmt) << "the hot statement was prepared again";
  // Three less the one just taken: size counts only the statements at rest in the cache.
  EXPECT_EQ(cache.size(), 2u);
  cache.Put(std::move(*again));
}

TEST_F(StatementCacheTest, ASecondCopyOfACachedTextIsFinalizedAndTheFirstKept) {
  StatementCache cache(3);
  auto first = Prepared("SELECT 1");
  sqlite3_stmt* first_stmt = first.stmt;
  cache.Put(std::move(first));
  cache.Put(Prepared("SELECT 1"));  // a nested query's own copy, returned second

  EXPECT_EQ(cache.size(), 1u);
  auto kept = cache.Take("SELECT 1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->stmt, first_stmt);
  EXPECT_FALSE(cache.Take("SELECT 1")) << "a statement in use is out of the cache";
  cache.Put(std::move(*kept));
}

}  // namespace
}  // namespace yolvanex::db::internal
