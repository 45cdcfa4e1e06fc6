// The backup files and their registry rows.

#include <unistd.h>

#include <string>

#include "core/clock.h"
#include "core/files.h"
#include "core/random.h"
#include "handlers/databases/backup_file.h"
#include "handlers/databases/backups.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/transfer.h"
#include "installer/digest.h"
#include "sqlclient/dump.h"

namespace yolvanex::handlers {

core::Json databaseBackup::JSON() const {
  return core::Json{{"id", id},
                    {"instance_id", instance_id},
                    {"name", name},
                    {"engine", engine},
                    {"size_bytes", size_bytes},
                    {"sha256", sha256},
                    {"reason", reason},
                    {"created_at", core::FormatRFC3339Nano(created_at)}};
}

// Storage "/data", instance 7 and id "ab" give "/data/backups/7/ab.sql.gz". The parts are joined
// unchecked, so the id should be a generated or stored one.
std::string backupPath(std::string_view storage_dir, int64_t instance_id,
                       std::string_view backup_id) {
  return std::string(storage_dir) + "/backups/" + std::to_string(instance_id) + "/" +
         std::string(backup_id) + ".sql.gz";
}

// The file comes first and its registry row second, so a row is not written for a dump that
// failed. CreateBackup holds the instance lock around this call; nothing here takes it.
core::Result<databaseBackup> saveBackup(const DatabaseHandler& h, const core::Context& ctx,
                                        const db::DatabaseInstance& instance,
                                        std::string_view reason) {
  auto dir = h.storage();
  if (!dir) return core::Fail(dir.error());
  // Size and checksum stay unset until the dump has been written.
  databaseBackup b{.id = core::RandomHex(16),
                   .instance_id = instance.id,
                   .name = instance.name,
                   .engine = instance.engine,
                   .reason = std::string(reason),
                   .created_at = core::SystemClock().Now()};
  const std::string path = backupPath(*dir, instance.id, b.id);
  // The temporary file is made in this same directory, which therefore has to exist before Create.
  if (auto st = core::MkdirAll(*dir + "/backups/" + std::to_string(instance.id), 0700); !st) {
    return core::Fail(st.error());
  }
  // The dump is compressed, checksummed and written while the tool still
  // runs; the file takes its name only once the dump has ended well.
  auto file = backupFileSink::Create(path);
  if (!file) return core::Fail(file.error());
  // The compressor sits in front of the file, so the size and SHA-256 are those of the compressed
  // bytes, the same ones storedBackup hashes when it reads the file back.
  GzipSink compressed(**file);
  // Returning here destroys the sink, which removes the partial file.
  if (auto st = sqlclient::dumpTo(ctx, instance, *dir, compressed); !st) {
    return core::Fail(st.error());
  }
  if (auto st = (*file)->Commit(); !st) return core::Fail(st.error());
  // Taken once all bytes have passed through the sink, since reading the digest ends it.
  b.sha256 = (*file)->Sha256Hex();
  b.size_bytes = (*file)->size();
  // Written in UTC like every other row, so that ordering by the text orders
  // by time.
  auto inserted = h.DatabaseDB->Exec(
      "INSERT INTO db_backups(id,instance_id,name,engine,size_bytes,sha256,reason,created_at) "
      "VALUES(?,?,?,?,?,?,?,?)",
      b.id, b.instance_id, b.name, b.engine, b.size_bytes, b.sha256, b.reason,
      core::GoTimeStringUTC(b.created_at));
  // The file already has its final name, so the sink no longer cleans it up; left alone it would
  // stay on disk with no row to list or delete it by.
  if (!inserted) {
    ::unlink(path.c_str());
    return core::Fail(inserted.error());
  }
  return b;
}

core::Result<databaseBackup> backupRow(const DatabaseHandler& h,
                                       const db::DatabaseInstance& instance,
                                       std::string_view backup_id) {
  databaseBackup b;
  // Both ids must match, so the id of another instance's backup is answered as not found.
  auto row = h.DatabaseDB->QueryRow(
      "SELECT id,instance_id,name,engine,size_bytes,sha256,reason,created_at FROM db_backups "
      "WHERE id=? AND instance_id=?",
      backup_id, instance.id);
  // The targets follow the column order of the SELECT. A failed query gives the same message as a
  // missing row.
  if (!row.Scan(b.id, b.instance_id, b.name, b.engine, b.size_bytes, b.sha256, b.reason,
                b.created_at)) {
    return core::Fail("backup not found");
  }
  return b;
}

core::Result<storedBackupFile> storedBackup(const DatabaseHandler& h,
                                            const db::DatabaseInstance& instance,
                                            std::string_view backup_id) {
  // The row is looked up first, because it supplies both the id for the path and the checksum to
  // compare with.
  auto b = backupRow(h, instance, backup_id);
  if (!b) return core::Fail(b.error());
  auto dir = h.storage();
  // The path is built from the stored id, never from the request's.
  auto bytes = dir ? core::ReadFile(backupPath(*dir, instance.id, b->id))
                   : core::Result<std::string>(std::unexpected(dir.error()));
  // An unavailable storage directory and an unreadable file both end in this one message.
  if (!bytes) return core::Fail("backup file missing");
  // The check runs on the bytes in memory that are then handed back, so the caller gets exactly
  // what was compared, even if the file changes afterwards. The cost is holding the whole
  // compressed backup in memory.
  if (installer::Sha256Hex(*bytes) != b->sha256) {
    return core::Fail("backup checksum mismatch; restore blocked");
  }
  return storedBackupFile{.bytes = std::move(*bytes), .backup = std::move(*b)};
}

}  // namespace yolvanex::handlers
