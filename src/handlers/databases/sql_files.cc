// Saved SQL files: each panel account's named SQL texts per database, kept in
// the Database store and never run or checked here. Other accounts,
// administrators included, neither see nor change them; a revision number
// sent back with every change keeps two browsers from overwriting each
// other.

#include <string>
#include <string_view>

#include "auth/identity.h"
#include "core/clock.h"
#include "core/control_chars.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "http/request.h"

namespace yolvanex::handlers {
namespace {

// Lists, reads, creates, updates and deletes stored SQL texts through one handler, SQLFiles, which
// picks the action from the method and from whether the path names a file. It settles the instance
// and the account first, and every statement carries both ids. GET is answered by List or Read
// without a lock; the other methods decode a body and then take the instance lock before they
// touch the table. Updates and deletes also match on the revision, so a stale one changes no row
// and is answered with 409.
constexpr size_t kSQLFileBodyLimit = 2 << 20;
// Counted in bytes, so a name with accented letters reaches the limit before 100 characters.
constexpr size_t kMaxSQLFileName = 100;
// 1,048,576 bytes after decoding. The body limit is twice that, which leaves room for JSON escapes
// and the other fields, though a text made mostly of escaped characters can reach the body limit
// first.
constexpr size_t kMaxSQLFileText = 1 << 20;
constexpr int64_t kMaxSQLFiles = 100;

// Serves as the stored row, the decoded request and the reply. In a request, `revision` is the one
// the browser last saw, while `id` comes from the path or the insert and is not read from the
// body.
struct savedSQLFile {
  int64_t id = 0;
  std::string name;
  std::string sql;
  int64_t revision = 0;
  std::string updated_at;

  // `sql` is left out when empty (and the list never reads it).
  core::Json ToJSON() const {
    core::Json out{{"id", id}, {"name", name}};
    if (!sql.empty()) out["sql"] = sql;
    out["revision"] = revision;
    out["updated_at"] = updated_at;
    return out;
  }
};

// Expects a name that is already trimmed: one made of spaces would pass here. Empty SQL is valid.
bool ValidSQLFile(std::string_view name, std::string_view sql) {
  return !name.empty() && name.size() <= kMaxSQLFileName &&
         name.find_first_of("/\\") == std::string_view::npos && !core::HasControlCharacter(name) &&
         core::ValidUTF8(name) && sql.size() <= kMaxSQLFileText && core::ValidUTF8(sql);
}

void List(db::DB& store, http::ResponseWriter& w, int64_t instance_id, int64_t user_id) {
  auto rows = store.Query(
      "SELECT id,name,revision,updated_at FROM db_sql_files WHERE instance_id=? AND user_id=? "
      "ORDER BY name",
      instance_id, user_id);
  if (!rows) return WriteError(w, 500, "SQL file storage unavailable");
  core::Json items = core::Json::array();
  while (rows->Next()) {
    savedSQLFile f;
    if (!rows->Scan(f.id, f.name, f.revision, f.updated_at)) {
      return WriteError(w, 500, "Cannot read SQL files");
    }
    items.push_back(f.ToJSON());
  }
  // Next() returns false both at the end and on an error, so without this check a list cut short
  // would look complete.
  if (!rows->Err()) return WriteError(w, 500, "Cannot read SQL files");
  WriteJSON(w, 200, true, core::Json{{"items", items}}, "");
}

void Read(db::DB& store, http::ResponseWriter& w, int64_t id, int64_t instance_id,
          int64_t user_id) {
  savedSQLFile f;
  auto st = store
                .QueryRow(
                    "SELECT id,name,sql,revision,updated_at FROM db_sql_files WHERE id=? AND "
                    "instance_id=? AND user_id=?",
                    id, instance_id, user_id)
                .Scan(f.id, f.name, f.sql, f.revision, f.updated_at);
  if (!st) {
    // A missing file, another account's file and a file of another instance give the same 404, so
    // the answer doesn't reveal that the id exists.
    if (st.error().Is(core::ErrorKind::kNoRows)) return WriteError(w, 404, "SQL file not found");
    return WriteError(w, 500, "SQL file storage unavailable");
  }
  WriteJSON(w, 200, true, f.ToJSON(), "");
}

}  // namespace

void DatabaseHandler::SQLFiles(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  const int64_t user_id = auth::UserIDFromContext(r).value_or(0);
  if (user_id <= 0) return WriteError(w, 401, "authentication required");
  db::DB& store = *DatabaseDB;
  const std::string& file = r.PathValue("file");
  // An id that is no number names no file: no row has id 0.
  const int64_t file_id = file.empty() ? 0 : core::Atoi(file).value_or(0);
  if (r.method == "GET") {
    if (file.empty()) return List(store, w, inst->id, user_id);
    return Read(store, w, file_id, inst->id, user_id);
  }

  savedSQLFile f;
  // Read before the lock is taken, so a slow upload doesn't hold up other work on the instance.
  // DELETE needs a body too, for its revision.
  auto body = http::ReadBody(r, kSQLFileBodyLimit);
  if (!body || !core::JsonFields()
                    .Bind("name", &f.name)
                    .Bind("sql", &f.sql)
                    .Bind("revision", &f.revision)
                    .Decode(*body)) {
    return WriteError(w, 400, "Invalid SQL file request (maximum 1 MB of SQL)");
  }
  // Held until the handler returns. It keeps the count and the insert below together: without it,
  // two requests could both count 99 files and leave 101.
  auto held = lock(inst->id);
  if (r.method == "DELETE") {
    auto deleted = store.Exec(
        "DELETE FROM db_sql_files WHERE id=? AND instance_id=? AND user_id=? AND revision=?",
        file_id, inst->id, user_id, f.revision);
    if (!deleted) return WriteError(w, 500, "Cannot delete SQL file");
    // No row matched: the file is gone, belongs elsewhere or has another revision. The statement
    // can't tell these apart, so the message covers them together.
    if (deleted->rows_affected == 0) {
      return WriteError(w, 409, "SQL file changed or is unavailable. Refresh before deleting.");
    }
    return WriteJSON(w, 200, true, core::Json{{"deleted", true}}, "");
  }

  // Trimming comes before the check, so a blank name is refused and surrounding spaces don't count
  // towards the length.
  f.name = std::string(core::TrimSpace(f.name));
  if (!ValidSQLFile(f.name, f.sql)) {
    return WriteError(w, 400, "Use a file name up to 100 bytes without slashes and SQL up to 1 MB");
  }
  f.updated_at = core::FormatRFC3339Nano(core::SystemClock().Now());
  if (file.empty()) {  // POST
    int64_t count = 0;
    if (!store
             .QueryRow("SELECT COUNT(*) FROM db_sql_files WHERE instance_id=? AND user_id=?",
                       inst->id, user_id)
             .Scan(count)) {
      return WriteError(w, 500, "SQL file storage unavailable");
    }
    if (count >= kMaxSQLFiles) return WriteError(w, 400, "Maximum 100 SQL files per database");
    auto inserted = store.Exec(
        "INSERT INTO db_sql_files(instance_id,user_id,name,sql,updated_at) VALUES(?,?,?,?,?)",
        inst->id, user_id, f.name, f.sql, f.updated_at);
    if (!inserted) return WriteError(w, 409, "Cannot save SQL file. Use a unique file name.");
    f.id = inserted->last_insert_id;
    // The INSERT doesn't set a revision, so this value has to agree with the column's default. It
    // also replaces any revision sent in the body.
    f.revision = 1;
  } else {  // PUT
    // Checking and raising the revision in one statement leaves no gap between them. If two
    // browsers both hold revision 3, the first save makes it 4 and the second matches no row.
    auto updated = store.Exec(
        "UPDATE db_sql_files SET name=?,sql=?,revision=revision+1,updated_at=? WHERE id=? AND "
        "instance_id=? AND user_id=? AND revision=?",
        f.name, f.sql, f.updated_at, file_id, inst->id, user_id, f.revision);
    if (!updated) return WriteError(w, 409, "Cannot save SQL file. Use a unique file name.");
    if (updated->rows_affected == 0) {
      return WriteError(w, 409,
                        "SQL file changed in another browser or is unavailable. Open the current "
                        "file before saving again.");
    }
    f.id = file_id;
    // The WHERE matched the old value, so the stored one is exactly one higher, and the browser
    // can save again without reading the file first.
    f.revision += 1;
  }
  WriteJSON(w, 200, true, f.ToJSON(), "");
}

}  // namespace yolvanex::handlers
