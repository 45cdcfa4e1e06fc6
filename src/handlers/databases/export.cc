// GET /api/databases/{id}/export: the database's dump as a download, plain
// or gzip, made and sent under the instance lock.

#include <string>

#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/transfer.h"
#include "sqlclient/dump.h"

namespace yolvanex::handlers {

void DatabaseHandler::Export(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  allowLongTransfer(w);
  // Held until the last byte is written.
  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kDumpDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 400, dir.error().message());
  auto text = sqlclient::dump(ctx, *inst, *dir);
  if (!text) return WriteError(w, 400, text.error().message());
  const bool gzip = r.Query().Get("gzip") == "1";
  std::string body = std::move(*text);
  if (gzip) body = gzipBytes(body);  // the plain dump is freed once compressed
  record(r, *inst, "export", "completed", "Dump downloaded");
  writeDumpFile(w, gzip ? "application/gzip" : "application/sql",
                inst->name + (gzip ? ".sql.gz" : ".sql"), body);
}

}  // namespace yolvanex::handlers
