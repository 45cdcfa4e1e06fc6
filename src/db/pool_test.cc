/*
 * Tests the connection pool against an SQLite file under a temporary directory. Google Test builds
 * a new fixture, and with it a new pool and table, for each test. Limits are checked by lending
 * connections until none is left and reading the pool's counters, transactions by what a later
 * query sees. Leases and transactions give their connection back when they go out of scope, so the
 * inner blocks in these tests matter.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/test_support.h"

namespace yolvanex::db {
namespace {

using testing::One;
using testing::TempDir;

Pool MustOpen(const std::string& path, PoolOptions options) {
  auto pool = Pool::Open(path, std::move(options));
  EXPECT_TRUE(pool);
  return std::move(*pool);
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WAL mode is stored in the database file, so connections opened later use it too; it is what
    // lets a reader work beside a writer.
    ASSERT_TRUE(pool_.Exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(pool_.Exec("CREATE TABLE t (v INTEGER)"));
  }
  // Until `pred` holds, without sleeping longer than a few milliseconds at a time.
  static void Await(const std::function<bool()>& pred) {
    // Allows 5000 sleeps of at least 1 ms, so a condition that stays false fails after five
    // seconds or more.
    for (int i = 0; i < 5000 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(pred());
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and closes its idle connections while the
  // directory object still exists.
  Pool pool_ =
      MustOpen(dir_ / "p.db",
               PoolOptions{.max_open = 3, .max_idle = 3, .setup = {"PRAGMA busy_timeout=5000"}});
};

TEST_F(PoolTest, ABorrowerBeyondTheLimitWaitsForAReturn) {
  std::vector<Lease> lent;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool_.Acquire();
    ASSERT_TRUE(lease);
    lent.push_back(std::move(*lease));
  }

  auto ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(20));
  auto timed_out = pool_.Acquire(ctx);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "context deadline exceeded");

  std::atomic<bool> got = false;
  std::thread borrower([&] {
    auto lease = pool_.Acquire();
    got = lease.has_value();
  });
  // The timed-out Acquire counted one wait and the borrower adds the second. The count rises under
  // the pool's mutex just before the wait, so reading 2 means the borrower has found no free
  // connection.
  Await([&] { return pool_.Stats().wait_count == 2; });
  EXPECT_FALSE(got);
  lent.pop_back();
  borrower.join();
  EXPECT_TRUE(got);
  // The borrower took over the returned connection, so none was opened or closed.
  EXPECT_EQ(pool_.Stats().open, 3);
}

TEST_F(PoolTest, ARowsObjectHoldsItsConnectionUntilItsRowsEnd) {
  // Also lowers the idle limit from 3 to 1. The open query then holds the sole connection.
  pool_.SetMaxOpenConns(1);
  ASSERT_TRUE(pool_.Exec("INSERT INTO t VALUES (1), (2)"));
  auto rows = pool_.Query("SELECT v FROM t");
  ASSERT_TRUE(rows);
  auto within = [&](int ms) {
    return pool_.Acquire(core::Context::Background().WithTimeout(std::chrono::milliseconds(ms)));
  };
  EXPECT_FALSE(within(5));
  while (rows->Next()) {
  }
  ASSERT_TRUE(rows->Err());
  // Generous: it passes at once when the connection is back.
  EXPECT_TRUE(within(10'000));
}

TEST_F(PoolTest, TransactionsCommitOrRollBack) {
  {
    auto tx = pool_.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(tx->Exec("INSERT INTO t VALUES (9)").error().message(),
              "sql: transaction has already been committed or rolled back");
  }
  {
    auto tx = pool_.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
    // Dropped without Commit.
  }
  {
    // A lease returned with a transaction open is rolled back, not reused mid-way.
    auto lease = pool_.Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->Exec("BEGIN"));
    ASSERT_TRUE(lease->Exec("INSERT INTO t VALUES (3)"));
  }
  // Row 2 was undone by the Tx destructor and row 3 by the lease's release, which leaves the
  // committed row 1.
  EXPECT_EQ(One(pool_, "SELECT group_concat(v) FROM t"), "1");
  for (int i = 0; i < 3; ++i) {
    auto lease = pool_.Acquire();
    ASSERT_TRUE(lease);
    EXPECT_FALSE((*lease)->InTransaction());
  }
}

TEST_F(PoolTest, AWritingTransactionTakesTheWriteLockAtItsStart) {
  // With a zero busy timeout a lock conflict fails at once; the fixture's pool would wait up to
  // five seconds.
  Pool impatient = MustOpen(pool_.Path(), PoolOptions{.setup = {"PRAGMA busy_timeout=0"}});
  auto writer = impatient.Begin();
  ASSERT_TRUE(writer);
  auto second = impatient.Begin();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("database is locked"), std::string::npos)
      << second.error().message();
  // Readers still begin beside the writer, and see the last commit.
  auto reader = impatient.BeginRead();
  ASSERT_TRUE(reader);
  EXPECT_EQ(One(*reader, "SELECT count(*) FROM t"), "0");
}

TEST_F(PoolTest, ManyThreadsShareThePool) {
  constexpr int kThreads = 8;
  constexpr int kInserts = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kInserts; ++i) {
        auto tx = pool_.Begin();
        // Values differ across threads: thread 2 at step 5 inserts 2 * 40 + 5 = 85, and the whole
        // range is 0 to 319.
        if (!tx || !tx->Exec("INSERT INTO t VALUES (?)", t * kInserts + i) || !tx->Commit()) {
          ++failures;
        }
        if (One(pool_, "SELECT count(*) FROM t").starts_with("error")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(One(pool_, "SELECT count(DISTINCT v) FROM t"), std::to_string(kThreads * kInserts));
  PoolStats stats = pool_.Stats();
  EXPECT_LE(stats.open, 3);
  EXPECT_EQ(stats.in_use, 0);
}

TEST_F(PoolTest, CloseRefusesFurtherUseAndClosesLentConnectionsOnReturn) {
  auto lease = pool_.Acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(pool_.Close());
  EXPECT_EQ(pool_.Exec("SELECT 1").error().message(), "sql: database is closed");
  // The lent connection still counts as open, because Close takes only idle ones off the count.
  EXPECT_EQ(pool_.Stats().open, 1);
  lease->Release();
  EXPECT_EQ(pool_.Stats().open, 0);
}

}  // namespace
}  // namespace yolvanex::db
