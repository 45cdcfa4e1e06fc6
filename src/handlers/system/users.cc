// The panel accounts as administrators see them: listed, read and changed.
// The default administrator keeps its name and its administrator role, and
// no password hash ever leaves the store.

#include <optional>
#include <string>
#include <vector>

#include "auth/first_admin.h"
#include "auth/identity.h"
#include "auth/password.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "db/models.h"
#include "handlers/common.h"
#include "handlers/system/handlers.h"
#include "http/request.h"

namespace yolvanex::handlers {

namespace {

constexpr size_t kPanelUserBodyLimit = 1 << 20;

// The column order must match the Scan in ScanNextUser. The trailing space lets callers append
// WHERE or ORDER BY directly.
constexpr std::string_view kUserColumns =
    "SELECT id, username, first_name, last_name, email, role, created_at, updated_at FROM users ";

// One account row; nullopt when it cannot be read.
std::optional<db::User> ScanNextUser(db::Rows& rows) {
  db::User u;
  // These three columns may be NULL, so they go through optionals; a NULL becomes an empty string
  // in the returned user.
  std::optional<std::string> first, last, email;
  if (!rows.Scan(u.id, u.username, first, last, email, u.role, u.created_at, u.updated_at)) {
    return std::nullopt;
  }
  u.first_name = first.value_or("");
  u.last_name = last.value_or("");
  u.email = email.value_or("");
  return u;
}

core::Json UserJSON(const db::User& u) {
  core::Json j = {{"id", u.id}, {"username", u.username}};
  // Empty names are left out of the object, while email is present even when it is empty.
  if (!u.first_name.empty()) j["first_name"] = u.first_name;
  if (!u.last_name.empty()) j["last_name"] = u.last_name;
  j["email"] = u.email;
  j["role"] = u.role;
  j["created_at"] = core::FormatRFC3339Nano(u.created_at);
  j["updated_at"] = core::FormatRFC3339Nano(u.updated_at);
  return j;
}

// Reads the account number from the path. On nullopt the 400 is already written, so the caller
// must return without answering again.
std::optional<int64_t> UserID(http::ResponseWriter& w, const http::Request& r) {
  auto id = core::Atoi(r.PathValue("id"));
  if (!id) {
    WriteError(w, 400, "invalid id");
    return std::nullopt;
  }
  return *id;
}

}  // namespace

void SystemHandler::ListUsers(http::ResponseWriter& w, http::Request& r) {
  // Newest accounts first; id settles the order of accounts created at the same moment, which
  // keeps the list stable between requests.
  auto rows = SystemDB->QueryContext(
      r.context(), std::string(kUserColumns) + "ORDER BY created_at DESC, id DESC");
  if (!rows) return WriteError(w, 500, rows.error().message());
  core::Json items = core::Json::array();
  while (rows->Next()) {
    // A row that cannot be read is skipped and does not fail the list; GetUser answers 500 for
    // such a row.
    if (auto user = ScanNextUser(*rows)) items.push_back(UserJSON(*user));
  }
  if (auto done = rows->Err(); !done) return WriteError(w, 500, done.error().message());
  const size_t total = items.size();
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}, {"total", total}}, "");
}

void SystemHandler::GetUser(http::ResponseWriter& w, http::Request& r) {
  auto id = UserID(w, r);
  if (!id) return;
  auto rows = SystemDB->QueryContext(r.context(), std::string(kUserColumns) + "WHERE id = ?", *id);
  if (!rows) return WriteError(w, 500, rows.error().message());
  if (!rows->Next()) {
    // No row may also mean that the query broke off, so the error is checked before the account is
    // reported as missing.
    if (auto done = rows->Err(); !done) return WriteError(w, 500, done.error().message());
    return WriteError(w, 404, "user not found");
  }
  auto user = ScanNextUser(*rows);
  if (!user) return WriteError(w, 500, "user row cannot be read");
  WriteJSON(w, 200, true, UserJSON(*user), "");
}

// Changes only the fields sent with a non-empty value. An empty string therefore means unchanged,
// and this route cannot clear a name or an email.
void SystemHandler::UpdateUser(http::ResponseWriter& w, http::Request& r) {
  auto id = UserID(w, r);
  if (!id) return;
  db::User in;
  int64_t ignored_id = 0;
  auto body = http::ReadBody(r, kPanelUserBodyLimit);
  // The id and both times are accepted so that a client may send back the object GetUser gave it,
  // but they are not written. The path decides: a body with id 9 sent to user 7 changes user 7.
  if (!body || !core::JsonFields()
                    .Bind("id", &ignored_id)
                    .Bind("username", &in.username)
                    .Bind("first_name", &in.first_name)
                    .Bind("last_name", &in.last_name)
                    .Bind("email", &in.email)
                    .Bind("password", &in.password)
                    .Bind("role", &in.role)
                    .Bind("created_at", CheckJSONTime)
                    .Bind("updated_at", CheckJSONTime)
                    .Decode(*body)) {
    return WriteError(w, 400, "invalid request");
  }
  // The stored name is needed for the check below, and reading it first gives a missing account
  // its 404 before anything is written.
  std::string current;
  if (auto read =
          SystemDB->QueryRowContext(r.context(), "SELECT username FROM users WHERE id = ?", *id)
              .Scan(current);
      !read) {
    if (read.error().Is(core::ErrorKind::kNoRows)) return WriteError(w, 404, "user not found");
    return WriteError(w, 500, read.error().message());
  }
  // The test goes by the stored name. For the default administrator, sending only an email passes,
  // and so does repeating its own name or the admin role; the role user or another name gets 403.
  if (current == auth::kDefaultAdminName &&
      ((!in.username.empty() && in.username != auth::kDefaultAdminName) ||
       (!in.role.empty() && in.role != "admin"))) {
    return WriteError(w, 403, "the default administrator identity is protected");
  }
  // The limit counts bytes, not characters: 25 characters of three bytes each make 75 and are
  // refused. The message spells the number out, so it has to be kept in step with the constant.
  if (in.password.size() > auth::kMaxPasswordBytes) {
    return WriteError(w, 400, "password must be at most 72 bytes");
  }

  // Starting with updated_at keeps the SET list from being empty and lets each further column
  // begin with a comma. With an email and a role the text becomes SET updated_at =
  // CURRENT_TIMESTAMP, email = ?, role = ? WHERE id = ?.
  std::string sql = "UPDATE users SET updated_at = CURRENT_TIMESTAMP";
  std::vector<db::Value> args;
  // The column names are literals from this list and only the values come from the request, bound
  // as arguments. Arguments are added in the order of their placeholders, so the id must come
  // last.
  for (const auto& [column, value] :
       {std::pair{"username", &in.username}, std::pair{"first_name", &in.first_name},
        std::pair{"last_name", &in.last_name}, std::pair{"email", &in.email},
        std::pair{"role", &in.role}}) {
    if (value->empty()) continue;
    sql += std::string(", ") + column + " = ?";
    args.emplace_back(*value);
  }
  if (!in.password.empty()) {
    auto hash = auth::HashPassword(in.password);
    if (!hash) return WriteError(w, 500, "hash failed: " + hash.error().message());
    sql += ", password_hash = ?";
    args.emplace_back(*hash);
  }
  sql += " WHERE id = ?";
  args.emplace_back(*id);
  if (auto updated = SystemDB->ExecContext(r.context(), sql, args); !updated) {
    return WriteError(w, 500, updated.error().message());
  }
  audit(r, "update", "user", in.username);
  WriteJSON(w, 200, true, core::Json{{"updated", true}}, "");
}

}  // namespace yolvanex::handlers
