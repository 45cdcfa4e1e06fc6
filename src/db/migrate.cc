/*
 * Applies a list from the top on every run, so its statements must tolerate being repeated.
 */
#include "db/migrate.h"

namespace yolvanex::db {

core::Status migrate(DB& store, const StatementList& list) {
  for (const std::string& statement : list) {
    if (auto r = store.Exec(statement); !r) {
      return core::Fail("exec statement: {}: {}", r.error(), statement);
    }
  }
  return core::Ok();
}

}  // namespace yolvanex::db
