// GET /api/databases/{id}/export: the database's dump as a download, plain
// or gzip, made and sent under the instance lock.

#include <optional>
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
  // The dump is cleaned and, when asked, compressed while the tool still
  // runs, into the one copy that is sent. Nothing goes out before the dump
  // has ended well: a dump that fails, at its limit or otherwise, answers
  // with its error, never with part of a file.
  const bool gzip = r.Query().Get("gzip") == "1";
  sqlclient::PieceSink body;
  std::optional<GzipSink> compressed;
  if (gzip) compressed.emplace(body);
  auto st = sqlclient::dumpTo(ctx, *inst, *dir,
                              gzip ? static_cast<sqlclient::DumpSink&>(*compressed) : body);
  if (!st) return WriteError(w, 400, st.error().message());
  record(r, *inst, "export", "completed", "Dump downloaded");
  writeDumpFile(w, gzip ? "application/gzip" : "application/sql",
                inst->name + (gzip ? ".sql.gz" : ".sql"), body);
}

}  // namespace yolvanex::handlers
