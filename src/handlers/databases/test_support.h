#pragma once

// The databases subsystem over real, migrated stores without a server: three
// panel accounts (an administrator, a user and a reseller), the handler
// wired to the Database and System stores, and requests made as one of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/identity.h"
#include "db/test_support.h"
#include "handlers/dashboard_stores.h"
#include "handlers/databases/handlers.h"
#include "http/recorder.h"

namespace yolvanex::handlers::testing {

struct Caller {
  int64_t id;
  const char* name;
  const char* role;
};
inline constexpr Caller kRoot{1, "root", "admin"};
inline constexpr Caller kAnn{2, "ann", "user"};
inline constexpr Caller kBob{3, "bob", "reseller"};

class DatabaseStoresTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin'), "
        "(2, 'ann', 'x', 'user'), (3, 'bob', 'x', 'reseller')"));
    dash_.SystemDB = &stores_->System();
    h_.DatabaseDB = &Store();
    h_.Dash = &dash_;
  }

  db::DB& Store() { return stores_->Database(); }

  // A request to `url` made as `as`, with the instance `id` as its route
  // parameter.
  static http::Request As(Caller as, const std::string& method, const std::string& url,
                          std::string body = "", const std::string& id = "") {
    http::Request r = http::NewRequest(method, url, std::move(body));
    r.SetPathValue("id", id);
    auth::SetRequestIdentity(r,
                             {.claims = auth::SessionClaims(as.id, as.name, as.role, 4102444800)});
    return r;
  }
  static nlohmann::json Data(const http::ResponseRecorder& w) {
    return nlohmann::json::parse(w.body())["data"];
  }
  static std::string Error(const http::ResponseRecorder& w) {
    return nlohmann::json::parse(w.body()).value("error", "");
  }

  DashboardStores dash_;
  DatabaseHandler h_;
};

}  // namespace yolvanex::handlers::testing
