// POST /api/databases/{id}/import (an uploaded dump) and
// POST .../backups/{backup}/restore (a stored backup): both end in
// applyRestore, after a confirmation with the database's name.

#include <string>

#include "core/json.h"
#include "handlers/common.h"
#include "handlers/databases/backups.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/restore.h"
#include "handlers/databases/transfer.h"
#include "http/multipart_form.h"
#include "sqlclient/dump.h"

namespace yolvanex::handlers {
namespace {

// 129 MiB of body; beyond 8 MiB the upload waits in unnamed temporary
// files, which go with the form on every path.
constexpr http::MultipartLimits kImportLimits{
    .max_memory = 8 << 20, .max_body = 135266304, .max_parts = 1000};
constexpr size_t kRestoreBodyLimit = 1 << 20;

}  // namespace

void DatabaseHandler::Import(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  allowLongTransfer(w);  // before the body is read
  auto form = http::ReadMultipartForm(r, kImportLimits);
  if (!form) return WriteError(w, 400, "upload a SQL or gzip dump, maximum 128 MB");
  if (form->Value("confirm") != inst->name) {
    return WriteError(w, 400, "type the target database name to confirm import");
  }
  const http::FormFile* file = nullptr;
  for (const auto& f : form->files) {
    if (f.field == "file") {
      file = &f;
      break;
    }
  }
  if (file == nullptr) return WriteError(w, 400, "dump file required");
  auto bytes = file->ReadAtMost(sqlclient::kMaxDumpBytes + 1);
  if (!bytes) return WriteError(w, 400, bytes.error().message());
  auto dump = decodeDump(*bytes);
  if (!dump) return WriteError(w, 400, dump.error().message());
  bytes->clear();
  bytes->shrink_to_fit();
  const bool replace = form->Value("replace") == "true";
  applyRestore(*this, w, r, *inst, *dump, replace, "import");
}

void DatabaseHandler::RestoreBackup(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  allowLongTransfer(w);
  std::string confirm;
  auto body = http::ReadBody(r, kRestoreBodyLimit);
  if (!body || !core::JsonFields().Bind("confirm", &confirm).Decode(*body) ||
      confirm != inst->name) {
    return WriteError(w, 400, "type the target database name to confirm restore");
  }
  auto stored = storedBackup(*this, *inst, r.PathValue("backup"));
  if (!stored) return WriteError(w, 400, stored.error().message());
  auto dump = decodeDump(stored->bytes);
  if (!dump) return WriteError(w, 400, dump.error().message());
  stored->bytes.clear();
  stored->bytes.shrink_to_fit();
  applyRestore(*this, w, r, *inst, *dump, /*replace=*/true, "restore");
}

}  // namespace yolvanex::handlers
