// The engines' settings as the environment gives them.

#include "sqlclient/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace yolvanex::sqlclient {
namespace {

// Sets (or, for nullptr, removes) one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_.empty() ? ::unsetenv(name_) : ::setenv(name_, old_.c_str(), 1); }

 private:
  const char* name_;
  std::string old_;
};

TEST(MySQLConfigTest, UnsetMariaDBIsRootOverTheLocalSocket) {
  ScopedEnv env("YOLVANEX_MARIADB_DSN", nullptr);
  auto s = mysqlConfig("mariadb");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->user, "root");
  EXPECT_EQ(s->password, "");
  EXPECT_EQ(s->net, "unix");
  EXPECT_EQ(s->addr, "/run/mysqld/mysqld.sock");
  EXPECT_EQ(s->dbname, "");
  EXPECT_EQ(s->charset, "utf8mb4");
}

TEST(MySQLConfigTest, AccountEndsAtTheLastAtAndPasswordAtTheFirstColon) {
  ScopedEnv env("YOLVANEX_MARIADB_DSN", "app:p@ss:w@tcp(127.0.0.1:3307)/shop?charset=latin1,utf8");
  auto s = mysqlConfig("mariadb");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->user, "app");
  EXPECT_EQ(s->password, "p@ss:w");
  EXPECT_EQ(s->net, "tcp");
  EXPECT_EQ(s->addr, "127.0.0.1:3307");
  EXPECT_EQ(s->dbname, "shop");
  EXPECT_EQ(s->charset, "latin1");
}

TEST(MySQLConfigTest, Failures) {
  {
    ScopedEnv env("YOLVANEX_MARIADB_DSN", "nodsn");
    auto s = mysqlConfig("mariadb");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid YOLVANEX_MARIADB_DSN configuration");
  }
  {
    ScopedEnv env("YOLVANEX_MYSQL_DSN", "root@tcp(127.0.0.1:3306/");
    auto s = mysqlConfig("mysql");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid YOLVANEX_MYSQL_DSN configuration");
  }
  ScopedEnv env("YOLVANEX_MYSQL_DSN", nullptr);
  ScopedEnv maria("YOLVANEX_MARIADB_DSN", nullptr);
  auto s = mysqlConfig("mysql");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "configure YOLVANEX_MYSQL_DSN for the MySQL server");
  EXPECT_TRUE(mysqlConfig("mariadb"));
}

TEST(MySQLConfigTest, NoParameterTurnsLocalFilesOnOrTheLimitsOff) {
  ScopedEnv env("YOLVANEX_MYSQL_DSN",
                "u@tcp(db.local)/x?allowAllFiles=true&local_infile=1&multiStatements=false&"
                "timeout=90s&readTimeout=0");
  auto s = mysqlConfig("mysql");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->local_infile);
  EXPECT_TRUE(s->multi_statements);
  EXPECT_EQ(s->connect_timeout_s, 5);
  EXPECT_EQ(s->read_timeout_s, 120);
  EXPECT_EQ(s->write_timeout_s, 120);
  EXPECT_EQ(s->addr, "db.local:3306");
  EXPECT_EQ(s->params.at("allowAllFiles"), "true");
}

TEST(PostgresKeywordsTest, Conversions) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"postgres://u:p'q@h:5433/db?sslmode=disable",
       R"(dbname='db' host='h' password='p\'q' port='5433' sslmode='disable' user='u')"},
      {"postgresql://admin:a%5Cb@127.0.0.1/panel",
       R"(dbname='panel' host='127.0.0.1' password='a\\b' user='admin')"},
      {"postgres://h", "host='h'"},
      {"postgres://u@[::1]:5432/d?application_name=x&application_name=y",
       "application_name='x' dbname='d' host='::1' port='5432' user='u'"},
      {"mysql://h/x", nullptr},
      {"postgres://h:port/x", nullptr},
  };
  for (const Case& c : cases) {
    auto got = postgresKeywords(c.url);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), "invalid PostgreSQL configuration");
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.url;
    }
  }
}

TEST(QuoteIdentifierTest, DoublesTheEnginesQuote) {
  EXPECT_EQ(quoteIdentifier("mariadb", "a`b\"c"), "`a``b\"c`");
  EXPECT_EQ(quoteIdentifier("mysql", "shop"), "`shop`");
  EXPECT_EQ(quoteIdentifier("postgresql", "a\"b`c"), "\"a\"\"b`c\"");
  EXPECT_EQ(quoteIdentifier("sqlite", "t"), "\"t\"");
  EXPECT_EQ(LocalAccount("o'brien"), "'o''brien'@'localhost'");
}

TEST(SplitDatabaseHostTest, HostAndPort) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    const char* port;
  } cases[] = {
      {"db.local:3307", "db.local", "3307"}, {"db.local", "db.local", "3306"},
      {"[::1]:3306", "::1", "3306"},         {"127.0.0.1", "127.0.0.1", "3306"},
      {":3306", nullptr, nullptr},           {"", nullptr, nullptr},
      {"db.local:abc", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto got = splitDatabaseHost(c.address);
    if (c.host == nullptr) {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().message(), "invalid database host");
    } else {
      ASSERT_TRUE(got) << c.address;
      EXPECT_EQ(got->first, c.host) << c.address;
      EXPECT_EQ(got->second, c.port) << c.address;
    }
  }
}

TEST(ServerKindTest, MariaDBMarkInTheVersion) {
  EXPECT_TRUE(ServerKindMatches("mariadb", "10.11.19-MariaDB-0+deb12u1"));
  EXPECT_FALSE(ServerKindMatches("mysql", "10.11.19-MariaDB-0+deb12u1"));
  EXPECT_TRUE(ServerKindMatches("mysql", "8.0.36"));
  EXPECT_FALSE(ServerKindMatches("mariadb", "8.0.36"));
}

}  // namespace
}  // namespace yolvanex::sqlclient
