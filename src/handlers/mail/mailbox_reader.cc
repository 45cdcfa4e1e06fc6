// The mailbox reader's second login: a panel user who may manage a website
// opens one of its mailboxes with the mailbox's own address and password.
// The session it makes is bound to its secret cookie, to the panel session
// that logged in, to the mailbox's identity (website, owner, mail domain,
// id, address, revision, password hash) and to the origin; it fails the
// moment any of them changes, after 8 hours, or after 30 minutes unused.

#include <fmt/format.h>

#include <string>

#include "auth/identity.h"
#include "auth/password.h"
#include "auth/session.h"
#include "auth/token.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/unicode_case.h"
#include "handlers/auth_handlers.h"
#include "handlers/common.h"
#include "handlers/login_security.h"
#include "handlers/mail/handlers.h"

namespace yolvanex::handlers {
namespace {

// Browsers accept a cookie with the `__Host-` prefix only when it is Secure, has the path / and
// names no domain. The mailbox id is appended, so one browser can hold sessions for several
// mailboxes.
constexpr std::string_view kReaderCookiePrefix = "__Host-yolvanex_mailbox_";
constexpr int64_t kReaderLifetimeSeconds = 28800;
constexpr int64_t kReaderIdleSeconds = 1800;
// MailboxLogin's GenerateSecureToken(32) has to give exactly this many characters, or
// readerMailbox would turn away every session it makes.
constexpr size_t kReaderTokenLength = 64;
constexpr size_t kMailboxLoginBodyLimit = 4096;
constexpr size_t kAddressLimit = 254;
// In bytes, not characters. bcrypt works on at most 72 bytes of a password.
constexpr size_t kMailboxPasswordLimit = 72;
constexpr std::string_view kCredentialsRequired = "Mailbox email and password required";
constexpr std::string_view kSessionEnded =
    "Mailbox session expired or revoked. Enter the email and password again.";

// The origin a reader session is bound to; only ever made for a request that
// came over TLS.
std::string ReaderOrigin(const http::Request& r) { return "https://" + core::ToLowerASCII(r.host); }

// The account that login protection counts for: the mailbox's id as parsed,
// so that "01012" or "+1012" is the account of 1012 with its one budget of
// attempts and not a fresh one.
std::string MailboxAccountKey(const http::Request& r, std::string_view address) {
  const auto mid = core::Atoi(r.PathValue("mid"));
  const std::string id = mid ? std::to_string(*mid) : std::string(r.PathValue("mid"));
  return "mailbox:" + id + ":" + std::string(address);
}

}  // namespace

// Finds the mailbox named by `mid` and checks that the caller may open it, without looking at any
// mailbox password. Each failure returns the same error, be it a bad id, a missing row, a database
// that failed or a foreign owner, so callers cannot tell them apart and answer alike. MailboxLogin
// runs it to create a session and readerMailbox runs it again on each request, which is how a
// change of owner or status takes effect at once.
core::Result<mailReader> MailHandler::readerIdentity(const http::Request& r) const {
  const core::Error not_found("mailbox unavailable", core::ErrorKind::kNotExist);
  auto mid = core::Atoi(r.PathValue("mid"));
  const std::optional<int64_t> caller = auth::UserIDFromContext(r);
  if (!mid || *mid < 1 || !caller || WebDB == nullptr || MailDB == nullptr) {
    return std::unexpected(not_found);
  }
  mailReader out;
  int64_t domain_id = 0, domain_owner = 0;
  std::string domain;
  auto rows = MailDB->QueryContext(
      r.context(),
      "SELECT m.id, m.email, m.display_name, m.quota_mb, m.active, m.revision, m.password_hash, "
      "d.id, d.domain, d.user_id FROM mailboxes m JOIN mail_domains d ON d.id = m.mail_domain_id "
      "WHERE m.id = ?",
      *mid);
  if (!rows || !rows->Next()) return std::unexpected(not_found);
  websiteMailbox& m = out.mailbox;
  // The targets follow the order of the SELECT list; a column added there needs its target at the
  // same place here.
  if (!rows->Scan(m.id, m.email, m.display_name, m.quota_mb, m.active, m.revision,
                  out.password_hash, domain_id, domain, domain_owner)) {
    return std::unexpected(not_found);
  }
  rows->Close();
  int64_t site_id = 0, site_owner = 0;
  std::optional<std::string> status;
  // Websites are in another database than mailboxes, so the two are matched by domain name in a
  // second query instead of a join.
  if (!WebDB
           ->QueryRowContext(r.context(),
                             "SELECT id, user_id, status FROM domains WHERE domain = ?", domain)
           .Scan(site_id, site_owner, status)) {
    return std::unexpected(not_found);
  }
  // A website without a status counts as inactive. The mail domain and the website must have the
  // same owner even when an admin asks: the role only replaces the test that the caller is that
  // owner.
  if (!m.active || status.value_or("") != "active" || domain_owner != site_owner ||
      (auth::RoleFromContext(r) != "admin" && *caller != site_owner)) {
    return std::unexpected(not_found);
  }
  // Stored with the session at login and computed anew on each request. A new password hash or a
  // raised revision gives another value, so older session rows stop matching without being
  // deleted. Changing the order or the set of fields ends all sessions in the same way.
  out.identity_hash =
      auth::SessionHash(fmt::format("{}:{}:{}:{}:{}:{}:{}", site_id, site_owner, domain_id, m.id,
                                    m.email, m.revision, out.password_hash));
  return out;
}

void MailHandler::readerCookie(http::ResponseWriter& w, std::string_view mailbox_id,
                               std::string_view token, bool clear) const {
  const std::string name = std::string(kReaderCookiePrefix) + std::string(mailbox_id);
  if (clear) {
    auth::ClearHostCookie(w, name);
  } else {
    // The cookie is given the full 8 hours. The idle limit is kept by `last_seen` in the session
    // row, not by the browser.
    auth::SetHostCookie(w, name, token, clock->Now(), kReaderLifetimeSeconds);
  }
}

// Gate for the requests that need an open mailbox. When it returns nothing the error answer is
// already written, so the caller must just return. A success also renews the idle time.
std::optional<websiteMailbox> MailHandler::readerMailbox(http::ResponseWriter& w,
                                                         http::Request& r) const {
  w.Header().Set("Cache-Control", "no-store");
  auto identity = readerIdentity(r);
  if (!identity) {
    WriteError(w, 404, "mailbox unavailable");
    return std::nullopt;
  }
  // Built from the id in the database and not from the path, so "01" and "+1" look for the same
  // cookie as "1".
  const std::string id = std::to_string(identity->mailbox.id);
  const std::optional<std::string> token =
      auth::CookieValue(r, std::string(kReaderCookiePrefix) + id);
  const std::string panel_session = auth::CurrentSessionHash(r);
  // Whatever fails here is settled without a query on the session rows.
  if (!token || token->size() != kReaderTokenLength || panel_session.empty() || !r.tls ||
      !auth::SameOrigin(r)) {
    WriteError(w, 401, kCredentialsRequired);
    return std::nullopt;
  }
  const int64_t now = clock->Now().Unix();
  // Check and renewal are one statement, so a session cannot be revoked between the two. Both time
  // limits are strict: a session expiring at 1000 is already over at 1000, and one last seen
  // exactly 1800 seconds ago is idle.
  auto touched = MailDB->ExecContext(
      r.context(),
      "UPDATE mailbox_reader_sessions SET last_seen = ? WHERE token_hash = ? AND "
      "panel_session_hash = ? AND mailbox_id = ? AND identity_hash = ? AND origin = ? AND "
      "expires_at > ? AND last_seen > ?",
      now, auth::SessionHash(*token), panel_session, identity->mailbox.id, identity->identity_hash,
      ReaderOrigin(r), now, now - kReaderIdleSeconds);
  if (!touched) {
    WriteError(w, 503, "mailbox session validation unavailable");
    return std::nullopt;
  }
  // No row matched, and the answer does not say which condition failed. The cookie is cleared
  // because it is of no more use; after a database error above it is kept, as the session may
  // still be good.
  if (touched->rows_affected != 1) {
    readerCookie(w, id, "", true);
    WriteError(w, 401, kSessionEnded);
    return std::nullopt;
  }
  // Only the mailbox goes out; the password hash and identity hash stay here.
  return identity->mailbox;
}

// Shared by the challenge and the login. When it returns nothing, the answer is already written.
// The content type is compared by its start, so a charset may follow it.
std::optional<mailboxLogin> MailHandler::mailboxCredentials(http::ResponseWriter& w,
                                                            http::Request& r) const {
  w.Header().Set("Cache-Control", "no-store");
  // Exact letter case: what a page of the panel sends, never a form.
  if (!r.tls || !auth::SameOrigin(r) || auth::CurrentSessionHash(r).empty() ||
      !r.header.Get("Content-Type").starts_with("application/json")) {
    WriteError(w, 403, "same-origin HTTPS panel session required");
    return std::nullopt;
  }
  mailboxLogin in;
  auto body = http::ReadBody(r, kMailboxLoginBodyLimit);
  if (!body || !core::JsonFields()
                    .Bind("email", &in.email)
                    .Bind("password", &in.password)
                    .Bind("challenge_token", &in.challenge_token)
                    .Bind("challenge_nonce", &in.challenge_nonce)
                    .Decode(*body)) {
    WriteError(w, 400, "invalid mailbox login");
    return std::nullopt;
  }
  in.email = core::ToLower(core::TrimSpace(in.email));
  if (in.email.empty() || in.email.size() > kAddressLimit ||
      in.password.size() > kMailboxPasswordLimit) {
    WriteError(w, 400, "valid mailbox credentials required");
    return std::nullopt;
  }
  return in;
}

// True means the attempt may go on. In challenge mode the decision has then been sent as the
// answer; in login mode nothing is written yet and the caller has to answer. After false the
// refusal is already written in both modes.
bool MailHandler::mailboxAdmission(http::ResponseWriter& w, http::Request& r, bool challenge_mode,
                                   const mailboxLogin& in) const {
  // Without login protection no attempt is let through.
  if (AuthH == nullptr) {
    WriteError(w, 503, "login protection unavailable");
    return false;
  }
  auto decision = AuthH->admitLogin(r, challenge_mode, MailboxAccountKey(r, in.email), in.password,
                                    in.challenge_token, in.challenge_nonce);
  if (!decision) {
    AuthH->refuseUnprotectedLogin(w, r, decision.error());
    return false;
  }
  if (decision->retry_after < 1 && decision->code != "challenge_required") {
    if (challenge_mode) WriteJSON(w, 200, true, decision->ToJson(), "");
    return true;
  }
  writeLoginDecision(w, *decision);
  return false;
}

// Takes the same body as the login, since the decision is made for the account key, which contains
// the address. The password is not compared with the mailbox's hash here.
void MailHandler::MailboxChallenge(http::ResponseWriter& w, http::Request& r) {
  auto in = mailboxCredentials(w, r);
  if (!in) return;
  (void)mailboxAdmission(w, r, true, *in);
}

void MailHandler::MailboxLogin(http::ResponseWriter& w, http::Request& r) {
  auto in = mailboxCredentials(w, r);
  // Admission comes before the mailbox lookup and the bcrypt work, so a throttled caller causes
  // neither.
  if (!in || !mailboxAdmission(w, r, false, *in)) return;
  const std::string key = MailboxAccountKey(r, in->email);
  const std::optional<int64_t> caller = auth::UserIDFromContext(r);

  // A missing or foreign mailbox costs the same bcrypt work as a wrong
  // password, and answers the same.
  auto identity = readerIdentity(r);
  const bool matches =
      auth::CheckPassword(identity ? identity->password_hash : dummyPasswordHash(), in->password);
  // The address has to belong to the mailbox in the path: the right password for mailbox 1 fails
  // when sent with the address of mailbox 2.
  if (!identity || !matches || in->email != identity->mailbox.email) {
    (void)AuthH->recordLogin(r, key, "failed", caller);
    WriteError(w, 401, "Invalid mailbox credentials or access unavailable");
    return;
  }

  const std::string token = auth::GenerateSecureToken(32);
  const std::string panel_session = auth::CurrentSessionHash(r);
  const int64_t now = clock->Now().Unix();
  const int64_t mailbox_id = identity->mailbox.id;
  {
    // Leaving the block without a commit rolls the session back.
    auto tx = MailDB->Begin(r.context());
    if (!tx) {
      WriteError(w, 503, "could not create mailbox session");
      return;
    }
    // Keeps one session per panel session and mailbox. Delete and insert share the transaction, so
    // a failed insert leaves the earlier session in place.
    if (!tx->Exec("DELETE FROM mailbox_reader_sessions WHERE panel_session_hash = ? AND "
                  "mailbox_id = ?",
                  panel_session, mailbox_id)) {
      WriteError(w, 503, "could not rotate mailbox session");
      return;
    }
    // Only the token's hash is stored; the token itself goes out in the cookie alone.
    if (!tx->Exec("INSERT INTO mailbox_reader_sessions (token_hash, panel_session_hash, "
                  "mailbox_id, identity_hash, origin, expires_at, last_seen) VALUES (?, ?, ?, ?, "
                  "?, ?, ?)",
                  auth::SessionHash(token), panel_session, mailbox_id, identity->identity_hash,
                  ReaderOrigin(r), now + kReaderLifetimeSeconds, now)) {
      WriteError(w, 503, "could not create mailbox session");
      return;
    }
    // Recorded before the commit: if the login cannot be recorded, the return rolls the new
    // session back.
    if (!AuthH->recordLogin(r, key, "success", caller)) {
      WriteError(w, 503, "login audit unavailable");
      return;
    }
    if (!tx->Commit()) {
      WriteError(w, 503, "could not commit mailbox session");
      return;
    }
  }
  (void)MailDB->Exec("DELETE FROM mailbox_reader_sessions WHERE expires_at <= ? OR last_seen <= ?",
                     now, now - kReaderIdleSeconds);
  // Sent only after the commit, so the browser never gets a cookie for a session that was rolled
  // back.
  readerCookie(w, std::to_string(mailbox_id), token, false);
  WriteJSON(w, 200, true, MailboxJSON(identity->mailbox), "");
}

// Lets a page ask whether the mailbox is still open. Asking counts as use and restarts the 30
// minutes.
void MailHandler::MailboxSession(http::ResponseWriter& w, http::Request& r) {
  auto mailbox = readerMailbox(w, r);
  if (!mailbox) return;
  WriteJSON(w, 200, true, MailboxJSON(*mailbox), "");
}

void MailHandler::MailboxLogout(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  auto mid = core::Atoi(r.PathValue("mid"));
  if (!mid || *mid < 1) {
    WriteError(w, 400, "invalid mailbox");
    return;
  }
  // Only rows of the caller's own panel session go: no mailbox check needed,
  // and a repeat does no harm.
  if (MailDB == nullptr ||
      !MailDB->ExecContext(r.context(),
                           "DELETE FROM mailbox_reader_sessions WHERE panel_session_hash = ? AND "
                           "mailbox_id = ?",
                           auth::CurrentSessionHash(r), *mid)) {
    WriteError(w, 503, "could not revoke mailbox session");
    return;
  }
  // Cleared even when no row was deleted. The parsed id gives the cookie name used at login,
  // however the path spelled it.
  readerCookie(w, std::to_string(*mid), "", true);
  WriteJSON(w, 200, true, core::Json{{"locked", true}}, "");
}

}  // namespace yolvanex::handlers
