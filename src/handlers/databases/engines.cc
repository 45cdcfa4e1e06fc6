// GET /api/databases/engines: which engines the panel can reach now.

#include <chrono>

#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "sqlclient/connect.h"

namespace yolvanex::handlers {

void DatabaseHandler::ListEngines(http::ResponseWriter& w, http::Request& r) {
  core::Json items = core::Json::array();
  // One after another, each with a deadline of its own, so that one server
  // that hangs costs at most its own five seconds.
  for (std::string_view engine : {"mariadb", "mysql", "postgresql", "sqlite"}) {
    sqlclient::EngineReport report =
        sqlclient::ReportEngine(r.context().WithTimeout(std::chrono::seconds(5)), engine);
    items.push_back({{"id", report.id},
                     {"available", report.available},
                     {"version", report.version},
                     {"message", report.message}});
  }
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}}, "");
}

}  // namespace yolvanex::handlers
