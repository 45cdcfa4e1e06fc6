// The PowerDNS helper against the real pdns_server: it serves what the
// database holds, also what a test writes there while it runs.

#include "peers/powerdns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <string>

#include "peers/peer.h"

namespace yolvanex::peers {
namespace {

void Exec(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // The server reads the same file and may hold its lock for a moment.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

TEST(PowerDNSPeer, AnswersFromItsDatabaseWithoutCachingAndStopsByPid) {
  PowerDNS pdns(PowerDNSOptions{.dir = MakeTempDir("yol-pdns"), .port = FreeLoopbackPort()});
  auto st = pdns.Start();
  ASSERT_TRUE(st) << st.error().message();

  Exec(pdns.database(),
       "INSERT INTO domains (name, type) VALUES ('zone.test', 'NATIVE');"
       "INSERT INTO records (domain_id, name, type, content, ttl) VALUES "
       "(1, 'zone.test', 'SOA', 'ns1.zone.test. admin.zone.test. 7 3600 600 86400 300', 300),"
       "(1, 'www.zone.test', 'A', '192.0.2.10', 300);");
  auto soa = pdns.Ask("zone.test", "SOA");
  ASSERT_TRUE(soa) << soa.error().message();
  EXPECT_EQ(*soa, "ns1.zone.test. admin.zone.test. 7 3600 600 86400 300\n");
  auto a = pdns.Ask("www.zone.test", "A");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "192.0.2.10\n");

  Exec(pdns.database(), "UPDATE records SET content='192.0.2.11' WHERE type='A';");
  a = pdns.Ask("www.zone.test", "A");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "192.0.2.11\n");

  const pid_t pid = pdns.pid();
  pdns.Stop();
  EXPECT_EQ(pdns.pid(), -1);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace yolvanex::peers
