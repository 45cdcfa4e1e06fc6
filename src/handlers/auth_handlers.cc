/*
 * Serves login, logout, the caller's own account and password change from the system store. Login
 * checks transport and origin, then the form, then the login protection, then the password, and
 * only after that writes a session and its history row in one transaction. The other three take
 * the account from the request context and answer 401 without one. Cookies are set or cleared only
 * after the store has accepted the change behind them, so a failed write leaves the browser as it
 * was.
 */
#include "handlers/auth_handlers.h"

#include <string>
#include <utility>

#include "auth/auth.h"
#include "auth/client_ip.h"
#include "auth/identity.h"
#include "auth/password.h"
#include "auth/session.h"
#include "auth/token.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "db/models.h"
#include "handlers/common.h"
#include "server/request_log.h"

namespace yolvanex::handlers {
namespace {

// Bytes of the whole JSON body, not of a single field.
constexpr size_t kLoginBodyLimit = 16384;
// The change-password form holds two passwords; this leaves ample room.
constexpr size_t kChangePasswordBodyLimit = 16384;
constexpr size_t kPasswordLimit = 1024;
// Counted in bytes: 7 are refused, 8 go on to hashing.
constexpr size_t kMinNewPassword = 8;
constexpr size_t kErrorTextLimit = 120;

// The user row as Login and Me read it, by name and by id.
constexpr std::string_view kSelectUserByName =
    "SELECT id, username, email, password_hash, role, created_at, updated_at FROM users "
    "WHERE username = ?";
// Keeps the column order of kSelectUserByName, because ScanUserRow reads both by position.
constexpr std::string_view kSelectUserByID =
    "SELECT id, username, email, password_hash, role, created_at, updated_at FROM users "
    "WHERE id = ?";

// One users row as the login handlers read it.
core::Status ScanUserRow(db::Row row, db::User& user) {
  // The column may be NULL. Reading it through an optional turns that into the empty text instead
  // of a failed scan.
  std::optional<std::string> email;
  auto st = row.Scan(user.id, user.username, email, user.password_hash, user.role, user.created_at,
                     user.updated_at);
  if (st) user.email = email.value_or("");
  return st;
}

// The account as Login and Me answer it: names that are not read and the
// password fields stay out.
core::Json UserJson(const db::User& user) {
  // Built in place: Me answers it on every page a signed-in user opens.
  core::Json j = core::Json::object();
  // Appending straight to the object's storage does not look for an existing key, so each name may
  // be added only once. The order here is the order of the fields in the answer.
  auto& fields = j.get_ref<core::Json::object_t&>();
  fields.reserve(6);
  fields.emplace_back("id", user.id);
  fields.emplace_back("username", user.username);
  fields.emplace_back("email", user.email);
  fields.emplace_back("role", user.role);
  fields.emplace_back("created_at", core::FormatRFC3339Nano(user.created_at));
  fields.emplace_back("updated_at", core::FormatRFC3339Nano(user.updated_at));
  return j;
}

core::Json StatusData(std::string_view status) {
  core::Json j = core::Json::object();
  j["status"] = status;
  return j;
}

}  // namespace

std::string truncateErr(const std::optional<core::Error>& err) {
  if (!err) return "";
  const std::string& text = err->message();
  // A text of exactly 120 bytes is returned whole. The ellipsis comes on top of the limit: 200
  // bytes in give 120 plus the 3 of the ellipsis in UTF-8, 123 out.
  if (text.size() <= kErrorTextLimit) return text;
  return text.substr(0, kErrorTextLimit) + "\u2026";
}

void AuthHandler::Login(http::ResponseWriter& w, http::Request& r) const {
  // Set before the first check so that refusals carry it as well as the success answer, which
  // holds the CSRF token.
  w.Header().Set("Cache-Control", "no-store");
  if (!r.tls) {
    WriteError(w, 403, "HTTPS is required for login");
    return;
  }
  // A form of another site cannot send JSON without a preflight, and the
  // origin check refuses what a script of another site sends.
  if (!auth::SameOrigin(r) ||
      !core::ToLowerASCII(r.header.Get("Content-Type")).starts_with("application/json")) {
    WriteError(w, 403, "same-origin JSON login required");
    return;
  }
  auto form = readLoginForm(r, kLoginBodyLimit);
  if (!form) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  const std::string& username = form->username;
  const std::string& password = form->password;
  // The limits are inclusive: a password of 1024 bytes goes on, one of 1025 is refused. A name of
  // nothing but blanks is already empty here. An empty password is left to the password check
  // below.
  if (username.empty() || username.size() > kLoginUsernameLimit ||
      password.size() > kPasswordLimit) {
    WriteError(w, 400, "invalid login input");
    return;
  }

  auto decision =
      admitLogin(r, false, username, password, form->challenge_token, form->challenge_nonce);
  if (!decision) {
    refuseUnprotectedLogin(w, r, decision.error());
    return;
  }
  // An error above means that the protection could not decide; here it did decide, and any code
  // but "allowed", such as "challenge_required", ends the login before the user row is read.
  if (decision->code != "allowed") {
    writeLoginDecision(w, *decision);
    return;
  }

  db::DB& store = *SystemDB;  // admitLogin has refused without one
  db::User user;
  auto found = ScanUserRow(store.QueryRowContext(r.context(), kSelectUserByName, username), user);
  // A missing row is an ordinary wrong name and goes on to the password check. Any other error
  // says nothing about the credentials, so it must not end as 401.
  if (!found && !found.error().Is(core::ErrorKind::kNoRows)) {
    server::RequestLogger(r).Error("auth.login_db_error", "username", username, "stage",
                                   "users_select", "error", found.error());
    (void)recordLogin(r, username, "error", std::nullopt);
    WriteError(w, 503, "login temporarily unavailable");
    return;
  }
  // An unknown name costs the same bcrypt work as a wrong password.
  const bool matches =
      auth::CheckPassword(found ? user.password_hash : dummyPasswordHash(), password);
  // `found` is tested besides `matches` because a password that matched the dummy hash would
  // otherwise go on with a user that was never read.
  if (!found || !matches) {
    // The row is written before the answer: when it cannot be stored the client gets 503, not a
    // verdict on the password. It names the account only when the user name exists.
    auto recorded =
        recordLogin(r, username, "failed", found ? std::optional<int64_t>(user.id) : std::nullopt);
    if (!recorded) {
      WriteError(w, 503, "login history unavailable");
      return;
    }
    WriteError(w, 401, "invalid credentials");
    return;
  }

  // Auth is needed for the CSRF token after the commit, so its absence has to be found before
  // anything is written.
  if (Auth == nullptr) {
    WriteError(w, 503, "session creation failed");
    return;
  }
  // The plain token leaves only in the cookie; the session row gets its hash.
  const std::string token = auth::GenerateSecureToken(32);
  // One reading of the clock serves the session row, the history row, the clean-up and the cookie,
  // so their times agree. With a lifetime of 28800 seconds, a login at 1800000000 expires at
  // 1800028800.
  const core::Time now_time = clock->Now();
  const int64_t now = now_time.unix_sec;
  const std::string origin = auth::RequestOrigin(r);
  const std::string ip = auth::ClientIP(r);
  const std::string user_agent = loginUserAgent(r);
  {
    // The session never exists without its history row. Leaving the block
    // without a commit rolls the transaction back.
    auto tx = store.Begin(r.context());
    if (!tx) {
      WriteError(w, 503, "session creation failed");
      return;
    }
    auto inserted = tx->Exec(
        "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        auth::SessionHash(token), user.id, origin, now + auth::kSessionLifetimeSeconds, now, now);
    if (!inserted) {
      server::RequestLogger(r).Error("auth.login_session_error", "username", user.username, "error",
                                     inserted.error());
      WriteError(w, 503, "session creation failed");
      return;
    }
    auto recorded = tx->Exec(
        "INSERT INTO login_history (user_id, username, ip, user_agent, outcome, created_at) "
        "VALUES (?, ?, ?, ?, 'success', ?)",
        user.id, user.username, ip, user_agent, now);
    if (!recorded) {
      WriteError(w, 503, "login history unavailable");
      return;
    }
    if (!tx->Commit()) {
      WriteError(w, 503, "session creation failed");
      return;
    }
  }

  // Committed: what follows is housekeeping, and neither a client that has
  // gone nor a failure changes the answer.
  insertAuditLog(user.id, "login", "user", user.username, ip, user_agent);
  // The request's context may be cancelled by now, so the deletes run under the background one.
  // The second delete covers all accounts and both its bounds are inclusive: with now at 10000 and
  // an idle limit of 1800, a last_seen of 8200 goes and 8201 stays. The session just created
  // passes both tests.
  const core::Context& background = core::Context::Background();
  if (auto previous = auth::SessionCookieValue(r)) {
    // The browser's previous session ends, whoever it belonged to.
    (void)store.ExecContext(background, "DELETE FROM browser_sessions WHERE token_hash = ?",
                            auth::SessionHash(*previous));
  }
  (void)store.ExecContext(background,
                          "DELETE FROM browser_sessions WHERE expires_at <= ? OR last_seen <= ?",
                          now, now - auth::kSessionIdleSeconds);

  // The cookie travels in a header, so it has to be set before WriteJSON sends the answer.
  auth::SetSessionCookie(w, token, now_time);
  core::Json data = core::Json::object();
  // Computed from the same token and origin as the session row above.
  data["csrf_token"] = Auth->CSRFToken(token, origin);
  data["expires_in"] = auth::kSessionLifetimeSeconds;
  data["user"] = UserJson(user);
  WriteJSON(w, 200, true, std::move(data), "");
}

void AuthHandler::Logout(http::ResponseWriter& w, http::Request& r) const {
  const auto user_id = auth::UserIDFromContext(r);
  if (!user_id) {
    WriteError(w, 401, "unauthorized");
    return;
  }
  // Only the session that asked: the user's other browsers stay signed in.
  auto deleted =
      SystemDB == nullptr
          ? core::Result<db::ExecResult>(core::Fail("no system store"))
          : SystemDB->ExecContext(
                r.context(), "DELETE FROM browser_sessions WHERE token_hash = ? AND user_id = ?",
                auth::CurrentSessionHash(r), *user_id);
  // A DELETE that matches no row is not an error, so a session that is already gone still gets its
  // cookie cleared and a 200. After a real failure the cookie stays, since the session may still
  // be live.
  if (!deleted) {
    WriteError(w, 500, "logout failed");
    return;
  }
  auth::ClearSessionCookie(w);
  WriteJSON(w, 200, true, StatusData("logged_out"), "");
}

void AuthHandler::Me(http::ResponseWriter& w, http::Request& r) const {
  const auto user_id = auth::UserIDFromContext(r);
  if (!user_id) {
    WriteError(w, 401, "unauthorized");
    return;
  }
  db::User user;
  // No store, a failed query and a missing row all give the same answer.
  if (SystemDB == nullptr ||
      !ScanUserRow(SystemDB->QueryRowContext(r.context(), kSelectUserByID, *user_id), user)) {
    WriteError(w, 404, "user not found");
    return;
  }
  WriteJSON(w, 200, true, UserJson(user), "");
}

// Checks the old password, then the length of the new one, and hashes it before the transaction
// opens, so that slow bcrypt work does not hold the transaction. Nothing is written until all of
// that has succeeded.
void AuthHandler::ChangePassword(http::ResponseWriter& w, http::Request& r) const {
  const auto user_id = auth::UserIDFromContext(r);
  if (!user_id) {
    WriteError(w, 401, "unauthorized");
    return;
  }
  std::string old_password, new_password;
  auto body = http::ReadBody(r, kChangePasswordBodyLimit);
  if (!body || !core::JsonFields()
                    .Bind("old_password", &old_password)
                    .Bind("new_password", &new_password)
                    .Decode(*body)) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  if (SystemDB == nullptr) {
    WriteError(w, 500, "db error: no system store");
    return;
  }
  db::DB& store = *SystemDB;
  std::string current_hash;
  auto read =
      store.QueryRowContext(r.context(), "SELECT password_hash FROM users WHERE id = ?", *user_id)
          .Scan(current_hash);
  if (!read) {
    WriteError(w, 500, "db error: " + truncateErr(read.error()));
    return;
  }
  if (!auth::CheckPassword(current_hash, old_password)) {
    WriteError(w, 400, "current password is incorrect");
    return;
  }
  if (new_password.size() < kMinNewPassword) {
    WriteError(w, 400, "new password must be at least 8 characters");
    return;
  }
  // bcrypt takes at most 72 bytes; a password of 73 ends here with 500 and is not silently cut.
  auto new_hash = auth::HashPassword(new_password);
  if (!new_hash) {
    WriteError(w, 500, "password hash failed");
    return;
  }

  {
    // The new password and the end of every session stand or fall together:
    // on any failure the old password and the sessions stay as they were.
    auto tx = store.Begin(r.context());
    if (!tx) {
      WriteError(w, 500, "password update failed");
      return;
    }
    if (!tx->Exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", *new_hash,
                  clock->Now(), *user_id)) {
      WriteError(w, 500, "password update failed");
      return;
    }
    // Sessions live in two tables and both must lose the account's rows. If either delete fails,
    // leaving the block also undoes the UPDATE above.
    if (!tx->Exec("DELETE FROM browser_sessions WHERE user_id = ?", *user_id) ||
        !tx->Exec("DELETE FROM sessions WHERE user_id = ?", *user_id)) {
      WriteError(w, 500, "session revocation failed");
      return;
    }
    if (!tx->Commit()) {
      WriteError(w, 500, "password update failed");
      return;
    }
  }

  auth::ClearSessionCookie(w);
  // Written after the commit, so the row stands for a change that took place. The entity id is the
  // numeric user id here, while the login row uses the user name.
  insertAuditLog(*user_id, "change_password", "user", std::to_string(*user_id), auth::ClientIP(r),
                 r.header.Get("User-Agent"));
  WriteJSON(w, 200, true, StatusData("changed"), "");
}

}  // namespace yolvanex::handlers
