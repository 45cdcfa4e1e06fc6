#pragma once

// The dump routes against real servers: requests naming a stored backup, the
// backup files beside the store, and the rows the routes leave behind.

#include <cstdint>
#include <string>

#include "handlers/databases/peer_test_support.h"

namespace yolvanex::handlers::testing {

class DatabaseDumpPeerTest : public DatabaseEditorPeerTest {
 protected:
  // A backup route's request with its `{backup}` segment.
  http::ResponseRecorder OnBackup(Method method, const std::string& id, const std::string& backup,
                                  const std::string& body = "") {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("POST", "https://panel.example/api/databases", body);
    r.SetPathValue("id", id);
    r.SetPathValue("backup", backup);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    (h_.*method)(w, r);
    return w;
  }
  std::string FilePath(const std::string& id, const std::string& backup) {
    return Storage() + "/backups/" + id + "/" + backup + ".sql.gz";
  }
  // The instance's recorded operations of `action`, oldest first, as
  // "status:detail;" each.
  std::string Operations(const std::string& id, const std::string& action) {
    std::string out;
    auto rows = Store().Query(
        "SELECT status || ':' || detail FROM db_operations WHERE instance_id = ? AND action = ? "
        "ORDER BY id",
        std::stoll(id), action);
    std::string one;
    while (rows && rows->Next() && rows->Scan(one)) out += one + ";";
    return out;
  }
  // The count a store query answers, or -1.
  template <typename... Args>
  int64_t Count(const std::string& sql, const Args&... args) {
    int64_t n = -1;
    EXPECT_TRUE(Store().QueryRow(sql, args...).Scan(n)) << sql;
    return n;
  }
};

}  // namespace yolvanex::handlers::testing
