#pragma once

// Stored backups of a database: gzip files of its dump beside the Database
// store, registered in db_backups with their SHA-256, which every read for a
// download or a restore checks first.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/gotime.h"
#include "core/json.h"
#include "db/models.h"

namespace yolvanex::handlers {

struct DatabaseHandler;

// A backup's row, and its JSON object in this order.
struct databaseBackup {
  std::string id;  // 32 lower-case hexadecimal digits, also the file's base name
  int64_t instance_id = 0;
  std::string name;  // the instance's name when it was made
  std::string engine;
  int64_t size_bytes = 0;  // of the compressed file
  std::string sha256;      // of the compressed file
  std::string reason;      // "manual", "before-import" or "before-restore"
  core::Time created_at;

  core::Json JSON() const;
};

// The backup file of `backup_id`, which must be a stored id, never one from
// a request.
std::string backupPath(std::string_view storage_dir, int64_t instance_id,
                       std::string_view backup_id);

// Dumps the instance, stores the compressed dump and registers it. The
// caller holds the instance lock and gives the deadline. A row is written
// only after its file, and a failed insert removes the file.
core::Result<databaseBackup> saveBackup(const DatabaseHandler& h, const core::Context& ctx,
                                        const db::DatabaseInstance& instance,
                                        std::string_view reason);

// The row of `backup_id` for this instance, or "backup not found".
core::Result<databaseBackup> backupRow(const DatabaseHandler& h,
                                       const db::DatabaseInstance& instance,
                                       std::string_view backup_id);

// A stored backup's compressed bytes after its checksum matched: "backup
// not found", "backup file missing" or "backup checksum mismatch; restore
// blocked" otherwise.
struct storedBackupFile {
  std::string bytes;
  databaseBackup backup;
};
core::Result<storedBackupFile> storedBackup(const DatabaseHandler& h,
                                            const db::DatabaseInstance& instance,
                                            std::string_view backup_id);

}  // namespace yolvanex::handlers
