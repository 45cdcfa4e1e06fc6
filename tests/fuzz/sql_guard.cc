// The statement guard over every engine's quoting and both modes: any text
// gives a masked code or a refusal, never a fault, and the modes agree.

#include "sqlclient/sql_guard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sqlclient = yolvanex::sqlclient;
  const std::string_view sql = yolvanex::fuzz::AsText(data, size);
  for (std::string_view engine : {"mariadb", "mysql", "postgresql", "sqlite"}) {
    auto masked = sqlclient::sqlCode(engine, sql);
    auto single = sqlclient::validateDatabaseSQL(engine, sql, /*script=*/false);
    auto script = sqlclient::validateDatabaseSQL(engine, sql, /*script=*/true);
    // What the editor accepts, a restore accepts too (SQLite's pragmas
    // aside, which scripts never run), with the same masked code.
    if (single && engine != "sqlite" && (!script || *script != *single)) std::abort();
    if (single && (!masked || *masked != *single)) std::abort();
  }
  return 0;
}
