// The backup routes of a database: list, make, download and delete. The
// `{backup}` path value is only ever a key of the row look-up; every file
// path comes from the stored id of a row of this instance.

#include "handlers/databases/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/fd.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/transfer.h"

namespace yolvanex::handlers {

void DatabaseHandler::ListBackups(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto rows = DatabaseDB->Query(
      "SELECT id,instance_id,name,engine,size_bytes,sha256,reason,created_at FROM db_backups "
      "WHERE instance_id=? ORDER BY created_at DESC",
      inst->id);
  if (!rows) return WriteError(w, 500, "cannot list backups");
  core::Json items = core::Json::array();
  while (rows->Next()) {
    databaseBackup b;
    if (!rows->Scan(b.id, b.instance_id, b.name, b.engine, b.size_bytes, b.sha256, b.reason,
                    b.created_at)) {
      return WriteError(w, 500, "cannot read backups");
    }
    items.push_back(b.JSON());
  }
  if (!rows->Err()) return WriteError(w, 500, "cannot read backups");
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}}, "");
}

void DatabaseHandler::CreateBackup(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  allowLongTransfer(w);
  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kDumpDeadline);
  auto b = saveBackup(*this, ctx, *inst, "manual");
  if (!b) {
    record(r, *inst, "backup", "failed", "Dump failed");
    return WriteError(w, 400, b.error().message());
  }
  record(r, *inst, "backup", "completed", b->id);
  WriteJSON(w, 200, true, b->JSON(), "");
}

void DatabaseHandler::DownloadBackup(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  allowLongTransfer(w);
  // Read whole and checked before the first byte is sent.
  auto stored = storedBackup(*this, *inst, r.PathValue("backup"));
  if (!stored) return WriteError(w, 404, stored.error().message());
  writeDumpFile(w, "application/gzip", inst->name + "-" + stored->backup.id + ".sql.gz",
                stored->bytes);
}

void DatabaseHandler::DeleteBackup(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto held = lock(inst->id);
  auto b = backupRow(*this, *inst, r.PathValue("backup"));
  if (!b) return WriteError(w, 404, b.error().message());
  auto dir = storage();
  if (!dir) return WriteError(w, 404, "backup file missing");
  // Its checksum is not compared: a damaged backup can be deleted.
  const std::string path = backupPath(*dir, inst->id, b->id);
  if (!core::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).open()) {
    return WriteError(w, 404, "backup file missing");
  }
  if (::unlink(path.c_str()) != 0) return WriteError(w, 500, "cannot remove backup");
  [[maybe_unused]] auto st =
      DatabaseDB->Exec("DELETE FROM db_backups WHERE id=? AND instance_id=?", b->id, inst->id);
  record(r, *inst, "delete_backup", "completed", b->id);
  WriteJSON(w, 200, true, core::Json{{"deleted", true}}, "");
}

}  // namespace yolvanex::handlers
