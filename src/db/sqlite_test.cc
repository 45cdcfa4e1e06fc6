/*
 * Checks a connection against a real database file: how arguments bind and columns scan, which
 * texts errors carry, how several statements in one text and nested queries behave, and how
 * SQLite's mutexes lock. Each test starts from a fresh file with the empty table t. Its column v
 * has no declared type, so SQLite keeps each value in the storage class it was bound with.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/gotime.h"
#include "db/test_support.h"

namespace yolvanex::db {
namespace {

using testing::One;
using testing::TempDir;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::Open(dir_ / "t.db", {});
    ASSERT_TRUE(c) << c.error().message();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v, d DATETIME)"));
  }
  // Declared before conn_ and so destroyed after it: the directory is removed only once the
  // connection is gone.
  TempDir dir_;
  std::unique_ptr<Conn> conn_;
};

// The table starts empty, so the cases get ids 1 to 9 in their order, and the reads after the loop
// rely on those numbers: 4 is the text, 5 the blob, 8 the time. A new case belongs at the end, or
// the ids shift.
TEST_F(ConnTest, ArgumentsBindByTypeAndScanBack) {
  // The length is given because a plain literal would stop at the NUL; all three bytes must
  // survive the round trip.
  const std::string with_nul("a\0b", 3);
  const core::Time when = core::Time::FromUnix(1'800'000'000, 120'000'000);
  struct Case {
    std::string name;
    std::function<Result<ExecResult>(Conn&)> insert;
    std::string stored_type;
  };
  const Case cases[] = {
      {"int", [](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", 42); }, "integer"},
      {"bool", [](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", true); }, "integer"},
      {"double", [](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", 2.5); }, "real"},
      {"text", [&](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", with_nul); }, "text"},
      {"blob", [](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", Blob{"\x01\x02"}); },
       "blob"},
      {"nullopt", [](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", std::nullopt); },
       "null"},
      {"empty optional",
       [](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", std::optional<int>()); },
       "null"},
      {"time", [&](Conn& c) { return c.Exec("INSERT INTO t (v) VALUES (?)", when); }, "text"},
      {"values",
       [](Conn& c) {
         return c.Exec("INSERT INTO t (v) VALUES (?)", std::vector<Value>{int64_t{7}});
       },
       "integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.insert(*conn_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(One(*conn_, "SELECT typeof(v) FROM t WHERE id = ?", r->last_insert_id),
              c.stored_type);
  }

  std::string text;
  ASSERT_TRUE(conn_->QueryRow("SELECT v FROM t WHERE id = 4").Scan(text));
  EXPECT_EQ(text, with_nul);
  // Times are stored as their Go text and read back to the nanosecond.
  EXPECT_EQ(One(*conn_, "SELECT v FROM t WHERE id = 8"), core::GoTimeString(when));
  core::Time back;
  ASSERT_TRUE(conn_->QueryRow("SELECT v FROM t WHERE id = 8").Scan(back));
  EXPECT_EQ(back, when);
  bool flag = false;
  // Starts with a value, so the check below shows that scanning NULL empties it.
  std::optional<int64_t> missing = 1;
  double d = 0;
  Blob blob;
  ASSERT_TRUE(
      conn_
          ->QueryRow("SELECT (SELECT v FROM t WHERE id = 2), (SELECT v FROM t WHERE id = 6),"
                     " (SELECT v FROM t WHERE id = 3), (SELECT v FROM t WHERE id = 5)")
          .Scan(flag, missing, d, blob));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(blob.bytes, "\x01\x02");
}

// The stored text names no zone; the Z in the result shows that it is read as UTC, with the hour
// unshifted.
TEST_F(ConnTest, DatetimeDefaultsReadAsUTC) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, d) VALUES (1, '2026-11-07 08:45:05')"));
  core::Time t;
  ASSERT_TRUE(conn_->QueryRow("SELECT d FROM t").Scan(t));
  EXPECT_EQ(core::FormatRFC3339(t), "2026-11-07T08:45:05Z");
}

TEST_F(ConnTest, ErrorTexts) {
  ASSERT_TRUE(conn_->Exec("CREATE TABLE u (name TEXT UNIQUE NOT NULL)"));
  ASSERT_TRUE(conn_->Exec("INSERT INTO u VALUES ('a')"));
  struct Case {
    std::string name;
    Status got;
    std::string want;
    // Scan and Exec return different types, so two constructors bring both to a Status; a Result
    // holding a value becomes a success.
    Case(std::string n, Status g, std::string w)
        : name(std::move(n)), got(std::move(g)), want(std::move(w)) {}
    Case(std::string n, const Result<ExecResult>& g, std::string w)
        : name(std::move(n)),
          got(g ? Status() : Status(std::unexpected(g.error()))),
          want(std::move(w)) {}
  };
  std::string s;
  int64_t n = 0;
  // 2067 is SQLite's extended code for a unique violation: the base code 19 plus 8 times 256.
  const Case cases[] = {
      {"no rows", conn_->QueryRow("SELECT name FROM u WHERE name = 'zz'").Scan(s),
       "sql: no rows in result set"},
      {"constraint", conn_->Exec("INSERT INTO u VALUES ('a')"),
       "constraint failed: UNIQUE constraint failed: u.name (2067)"},
      {"syntax", conn_->Exec("SELEKT 1"), "SQL logic error: near \"SELEKT\": syntax error (1)"},
      {"null into string", conn_->QueryRow("SELECT NULL AS x").Scan(s),
       "sql: Scan error on column index 0, name \"x\": converting NULL to string is unsupported"},
      {"text into int", conn_->QueryRow("SELECT 'abc' AS x").Scan(n),
       "sql: Scan error on column index 0, name \"x\": converting driver.Value type string "
       "(\"abc\") to a int64: invalid syntax"},
      {"destinations", conn_->QueryRow("SELECT 1, 2").Scan(n),
       "sql: expected 2 destination arguments in Scan, not 1"},
      {"arguments", conn_->Exec("INSERT INTO u VALUES (?)"), "sql: expected 1 arguments, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // A missing row can be told by its kind as well as its text. The "no rows" case has to stay
  // first for this index.
  EXPECT_TRUE(cases[0].got.error().Is(core::ErrorKind::kNoRows));
}

TEST_F(ConnTest, ExecRunsEveryStatementOfAText) {
  ASSERT_TRUE(
      conn_->Exec("INSERT INTO t (v) VALUES (1); INSERT INTO t (v) VALUES (2);\n"
                  "-- a comment\nINSERT INTO t (v) VALUES (3);"));
  EXPECT_EQ(One(*conn_, "SELECT group_concat(v) FROM t"), "1,2,3");
  EXPECT_FALSE(conn_->Exec("INSERT INTO t (v) VALUES (?); SELECT 1", 1));
  EXPECT_FALSE(conn_->Query("SELECT 1; SELECT 2"));
}

// Both queries use one text while the outer one is still stepping. On a shared statement the inner
// query would reset and rebind the outer one in mid-loop. With rows 1, 2 and 3 the inner query
// counts the values from v up: 3 for 1, 2 for 2 and 1 for 3.
TEST_F(ConnTest, NestedQueriesWithTheSameTextEachGetAStatement) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(conn_->Exec("INSERT INTO t (v) VALUES (?)", i));
  constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ? ORDER BY v";
  auto outer = conn_->Query(kSql, 1);
  ASSERT_TRUE(outer);
  std::vector<std::string> seen;
  while (outer->Next()) {
    int64_t v = 0;
    ASSERT_TRUE(outer->Scan(v));
    auto inner = conn_->Query(kSql, v);
    ASSERT_TRUE(inner);
    int count = 0;
    while (inner->Next()) ++count;
    ASSERT_TRUE(inner->Err());
    seen.push_back(fmt::format("{}:{}", v, count));
  }
  ASSERT_TRUE(outer->Err());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:3", "2:2", "3:1"}));
}

}  // namespace
// SQLite takes its mutexes from this process's own implementation; one that
// locked the wrong way would deadlock a connection or let two threads into
// one WAL index at once.
TEST_F(ConnTest, EachKindOfMutexLocksAsSQLiteExpects) {
  struct Case {
    int kind;
    bool reentrant;
  };
  for (const Case c : {Case{SQLITE_MUTEX_FAST, false}, Case{SQLITE_MUTEX_RECURSIVE, true},
                       Case{SQLITE_MUTEX_STATIC_APP1, false}}) {
    SCOPED_TRACE(c.kind);
    sqlite3_mutex* m = sqlite3_mutex_alloc(c.kind);
    ASSERT_NE(m, nullptr);
    sqlite3_mutex_enter(m);
    if (c.reentrant) {
      // The owner may enter again; the leave undoes only this second entry, so the mutex is still
      // held once for the check below.
      EXPECT_EQ(sqlite3_mutex_try(m), SQLITE_OK);
      sqlite3_mutex_leave(m);
    }
    int other_thread_try = SQLITE_OK;
    // Tried from another thread, since the owner of a recursive mutex would succeed. The join
    // makes the result ready to read.
    std::thread([&] { other_thread_try = sqlite3_mutex_try(m); }).join();
    EXPECT_EQ(other_thread_try, SQLITE_BUSY);
    sqlite3_mutex_leave(m);
    // After the last leave another thread must get the mutex. It also gives it back itself, as a
    // pthread mutex is unlocked by the thread that locked it.
    std::thread([&] {
      other_thread_try = sqlite3_mutex_try(m);
      if (other_thread_try == SQLITE_OK) sqlite3_mutex_leave(m);
    }).join();
    EXPECT_EQ(other_thread_try, SQLITE_OK);
    if (c.kind != SQLITE_MUTEX_STATIC_APP1) sqlite3_mutex_free(m);  // a static one is never freed
  }
  // A static kind names one mutex for the whole process, so two requests must give the same
  // pointer; separate mutexes would not exclude each other.
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS3),
            sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS3));
}

}  // namespace yolvanex::db
