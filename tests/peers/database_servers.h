#pragma once

// The MariaDB and PostgreSQL servers a peer test binary shares: started once
// before its first test, stopped after its last. A binary registers it at
// namespace scope,
//
//   peers::MariaDB* maria = nullptr;
//   peers::Postgres* pg = nullptr;
//   const auto* const kServers =
//       ::testing::AddGlobalTestEnvironment(new peers::DatabaseServers(&maria, &pg));
//
// and its tests find the running servers through the two pointers.

#include <gtest/gtest.h>

#include <optional>

#include "peers/peer.h"

namespace yolvanex::peers {

class DatabaseServers : public ::testing::Environment {
 public:
  DatabaseServers(MariaDB** maria, Postgres** pg) : maria_out_(maria), pg_out_(pg) {}

  void SetUp() override {
    maria_.emplace(MariaDBOptions{.dir = MakeTempDir("yol-mariadb"), .port = FreeLoopbackPort()});
    auto st = maria_->Start();
    ASSERT_TRUE(st) << st.error().message();
    pg_.emplace(PostgresOptions{.dir = MakeTempDir("yol-postgres"), .port = FreeLoopbackPort()});
    st = pg_->Start();
    ASSERT_TRUE(st) << st.error().message();
    *maria_out_ = &*maria_;
    *pg_out_ = &*pg_;
  }

  void TearDown() override {
    *maria_out_ = nullptr;
    *pg_out_ = nullptr;
    pg_.reset();
    maria_.reset();
  }

 private:
  MariaDB** maria_out_;
  Postgres** pg_out_;
  std::optional<MariaDB> maria_;
  std::optional<Postgres> pg_;
};

}  // namespace yolvanex::peers
