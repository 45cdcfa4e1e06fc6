// A website's mailboxes: listed with their storage figures, and created,
// changed and deleted as one unit with the host's mail service. The store
// change stays uncommitted while the mail server's files are rebuilt from it
// and the changed address's sessions are closed; when any of that fails the
// change is rolled back and the files are rebuilt from the committed store
// (or Postfix and Dovecot are stopped, rather than serve files that disagree
// with it).

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "auth/identity.h"
#include "auth/password.h"
#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/host_provisioning.h"
#include "handlers/mail/handlers.h"
#include "http/request.h"
#include "mailserver/maildir.h"
#include "mailserver/mailserver.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// Compared with the count before the insert: at 999 one more mailbox is accepted, at 1000 the
// request gets a 409.
constexpr int64_t kMailboxesPerDomain = 1000;
// The page size is fixed and sent back as "limit"; a client moves on with offset 200, 400 and so
// on.
constexpr int64_t kListPage = 200;
constexpr size_t kMutationBodyLimit = 8192;
// Runs from the opening of the change's context, after the wait for the lock, and covers the
// transaction, the rebuild and the closing of sessions together.
constexpr auto kMailboxChangeDeadline = 120s;
// Separate from the change's deadline, because the undo may be needed exactly when that one has
// run out.
constexpr auto kCompensationDeadline = 60s;
constexpr std::string_view kDeliveryNotice =
    "Mailboxes and local SMTP/IMAP are live. Public sending and receiving remain disabled until "
    "mail hostname, trusted TLS, MX/SPF/DKIM/DMARC and PTR/outbound delivery are configured.";
// Sent with "applied": true, as the deletion is already committed when the storage removal fails.
constexpr std::string_view kStorageWarning =
    "Mailbox deleted and access revoked, but storage cleanup failed. Contact the administrator.";

// One shape serves POST, PUT and DELETE. The revision is optional so that a missing one can be
// told from 0; PUT and DELETE refuse a request without it.
struct MailboxRequest {
  std::string local_part;
  std::string display_name;
  std::string password;
  int64_t quota_mb = 0;
  bool active = false;
  std::optional<int64_t> revision;
  std::string confirmation;
};

// A body that cannot be read and one that does not decode both come back as errors, which the
// caller answers with the same 400.
core::Result<MailboxRequest> DecodeMailboxRequest(const http::Request& r) {
  auto body = http::ReadBody(r, kMutationBodyLimit);
  if (!body) return std::unexpected(body.error());
  MailboxRequest in;
  auto decoded = core::JsonFields()
                     .Bind("local_part", &in.local_part)
                     .Bind("display_name", &in.display_name)
                     .Bind("password", &in.password)
                     .Bind("quota_mb", &in.quota_mb)
                     .Bind("active", &in.active)
                     .Bind("revision", &in.revision)
                     .Bind("confirmation", &in.confirmation)
                     .Decode(*body);
  if (!decoded) return std::unexpected(decoded.error());
  return in;
}

bool ValidDisplayName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // The limit counts bytes, so 51 two-byte letters are already too long.
  return name.size() <= 100 && name.find_first_of(std::string_view("\r\n\0", 3)) == name.npos;
}

}  // namespace

// Checks the website and the owner of its mail domain, reads one page of mailboxes and adds live
// storage figures. The response is written only at the end, so a failure halfway can still be
// answered with a 503.
void MailHandler::ListWebsiteMailboxes(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  auto site = mailSite(r);
  if (!site) {
    WriteError(w, 404, "website not found");
    return;
  }
  if (MailDB == nullptr) {
    WriteError(w, 503, "mail database unavailable");
    return;
  }
  int64_t domain_owner = 0;
  auto owned =
      MailDB
          ->QueryRowContext(r.context(), "SELECT user_id FROM mail_domains WHERE domain = ?",
                            site->domain)
          .Scan(domain_owner);
  // A website without a mail domain row is not an error: it simply has no mailboxes yet, and the
  // queries below give an empty list.
  if (!owned && !owned.error().Is(core::ErrorKind::kNoRows)) {
    WriteError(w, 503, "mail database unavailable");
    return;
  }
  // Without this check the owner condition in the query below would match nothing and the conflict
  // would look like an empty list.
  if (owned && domain_owner != site->owner) {
    WriteError(w, 409,
               "mail domain belongs to a different owner; administrator reconciliation is "
               "required");
    return;
  }
  const int64_t offset = IntQueryParam(r, "offset", 0);
  // Ordering by address keeps the pages consistent from one request to the next, as long as the
  // mailboxes do not change.
  auto rows = MailDB->QueryContext(
      r.context(),
      "SELECT m.id, m.email, m.display_name, m.quota_mb, m.active, m.revision FROM mailboxes m "
      "JOIN mail_domains d ON d.id = m.mail_domain_id WHERE d.domain = ? AND d.user_id = ? "
      "ORDER BY m.email LIMIT ? OFFSET ?",
      site->domain, site->owner, kListPage, offset);
  if (!rows) {
    WriteError(w, 503, "could not load mailboxes");
    return;
  }
  core::Json items = core::Json::array();
  while (rows->Next()) {
    websiteMailbox m;
    if (!scanWebsiteMailbox(*rows, m)) {
      WriteError(w, 503, "could not read mailbox");
      return;
    }
    // What was counted before a failure stands; storage that cannot be
    // opened shows zeros.
    const mailserver::MailboxStats stats = mailserver::mailboxStats(m.id);
    m.used_bytes = stats.bytes;
    m.messages = stats.messages;
    m.unread = stats.unread;
    items.push_back(MailboxJSON(m));
  }
  // Next() also returns false when reading fails; without this check a cut-off list would pass for
  // a complete one.
  if (!rows->Err()) {
    WriteError(w, 503, "could not read mailbox list");
    return;
  }
  rows->Close();
  int64_t total = 0;
  if (!MailDB
           ->QueryRowContext(r.context(),
                             "SELECT COUNT(*) FROM mailboxes m JOIN mail_domains d ON d.id = "
                             "m.mail_domain_id WHERE d.domain = ? AND d.user_id = ?",
                             site->domain, site->owner)
           .Scan(total)) {
    // A failed count does not spoil the listing: the items are still sent, with a total of 0.
    total = 0;
  }
  WriteJSON(w, 200, true,
            core::SortedObject(core::Json{{"items", std::move(items)},
                                          {"total", total},
                                          {"offset", offset},
                                          {"limit", kListPage},
                                          {"ready", mailReady()},
                                          {"mode", "local_only"},
                                          {"delivery_notice", kDeliveryNotice}}),
            "");
}

// Order matters here: validate, change the store inside a transaction, rebuild the mail files from
// it, close sessions, commit, and only then delete storage. Before the rebuild a failure just
// returns without committing; from the rebuild to the commit it must go through compensate.
void MailHandler::MutateWebsiteMailbox(http::ResponseWriter& w, http::Request& r) {
  // A change may outlast the server's write limit many times over (the
  // transaction, the rebuild and the compensation): it runs to its end and
  // is answered then.
  LiftRequestLimits(w);
  // Held until the return, compensation included. Two changes at once could otherwise rebuild the
  // same mail files from different states, and one's rollback could overwrite the other's result.
  std::lock_guard mail_lock(siteMailMu);
  // Renewed after the lock is taken, because waiting behind another change may have used up the
  // time allowed for reading the body.
  RenewBodyReadLimit(w, r);
  const std::string method = r.method;

  auto site = mailSite(r);
  if (!site) {
    WriteError(w, 404, "website not found");
    return;
  }
  // Asked before the body is read or the store touched, so this answer can truthfully say that
  // nothing was changed.
  if (!mailReady()) {
    WriteError(w, 503, "managed Postfix/Dovecot services are unavailable; no changes were made");
    return;
  }
  auto in = DecodeMailboxRequest(r);
  if (!in) {
    WriteError(w, 400, "invalid mailbox request");
    return;
  }
  std::string address;
  // DELETE needs neither address nor quota; its address stays empty and the stored one is used
  // instead.
  if (method == "POST" || method == "PUT") {
    auto made = mailAddress(in->local_part, site->domain);
    if (!made) {
      WriteError(w, 400, made.error().message());
      return;
    }
    address = std::move(*made);
    if (!ValidDisplayName(in->display_name)) {
      WriteError(w, 400, "display name must be at most 100 bytes without control characters");
      return;
    }
    if (in->quota_mb < 1 || in->quota_mb > 102400) {
      WriteError(w, 400, "quota must be between 1 and 102400 MB");
      return;
    }
  }
  std::optional<std::string> password_hash;
  // An empty password means "keep the current one" for PUT; only POST insists on a password,
  // further down. The length is in bytes, not characters.
  if (!in->password.empty()) {
    if (in->password.size() < 12 || in->password.size() > 72) {
      WriteError(w, 400, "password must contain 12 to 72 bytes");
      return;
    }
    auto hashed = auth::HashPassword(in->password);
    if (!hashed) {
      WriteError(w, 400, "password could not be secured");
      return;
    }
    password_hash = std::move(*hashed);
  }
  if (method == "POST" && !password_hash) {
    WriteError(w, 400, "a strong password is required");
    return;
  }

  // Not tied to the request: a client that goes away must not cut a change
  // short between the rebuild of the mail files and the commit.
  const core::Context ctx = core::Context::Background().WithTimeout(kMailboxChangeDeadline);
  if (MailDB == nullptr) {
    WriteError(w, 503, "mail database unavailable");
    return;
  }
  auto tx = MailDB->Begin(ctx);
  if (!tx) {
    WriteError(w, 503, "mail database unavailable");
    return;
  }

  int64_t domain_id = 0, domain_owner = 0;
  auto found = tx->QueryRow("SELECT id, user_id FROM mail_domains WHERE domain = ?", site->domain)
                   .Scan(domain_id, domain_owner);
  // The first mailbox of a website also creates its mail domain row. Both inserts share the
  // transaction, so a mailbox that fails takes the new domain row back with it.
  if (!found && found.error().Is(core::ErrorKind::kNoRows) && method == "POST") {
    auto inserted = tx->Exec("INSERT INTO mail_domains (domain, user_id) VALUES (?, ?)",
                             site->domain, site->owner);
    if (inserted) {
      domain_id = inserted->last_insert_id;
      domain_owner = site->owner;
      found = core::Ok();
    }
  }
  // Covers a failed lookup or insert as well as a domain held by another owner. PUT and DELETE on
  // a website without a mail domain also end here.
  if (!found || domain_id < 1 || domain_owner != site->owner) {
    WriteError(w, 409, "mail domain unavailable or assigned to another owner");
    return;
  }

  int64_t mailbox_id = 0;
  websiteMailbox current;
  if (method == "PUT" || method == "DELETE") {
    auto mid = core::Atoi(r.PathValue("mid"));
    if (!mid || *mid < 1) {
      WriteError(w, 400, "invalid mailbox ID");
      return;
    }
    mailbox_id = *mid;
    // The domain condition stops a mailbox number of another website from being edited through
    // this one.
    auto rows = tx->Query(
        "SELECT id, email, display_name, quota_mb, active, revision FROM mailboxes WHERE id = ? "
        "AND mail_domain_id = ?",
        mailbox_id, domain_id);
    const bool read = rows && rows->Next() && scanWebsiteMailbox(*rows, current);
    // The cursor is closed before the same transaction goes on to write.
    if (rows) rows->Close();
    if (!read) {
      WriteError(w, 404, "mailbox not found in this domain");
      return;
    }
    // Guards against lost updates: if two clients both loaded revision 4, the first save makes it
    // 5 and the second gets a 409 instead of overwriting it. Deletion follows the same rule.
    if (!in->revision || *in->revision != current.revision) {
      WriteError(w, 409, "mailbox changed; refresh before editing");
      return;
    }
  }

  bool created_storage = false;
  if (method == "PUT") {
    auto updated =
        password_hash
            ? tx->Exec(
                  "UPDATE mailboxes SET email = ?, display_name = ?, quota_mb = ?, "
                  "active = ?, password_hash = ?, revision = revision + 1 WHERE id = ?",
                  address, in->display_name, in->quota_mb, in->active, *password_hash, mailbox_id)
            : tx->Exec(
                  "UPDATE mailboxes SET email = ?, display_name = ?, quota_mb = ?, "
                  "active = ?, revision = revision + 1 WHERE id = ?",
                  address, in->display_name, in->quota_mb, in->active, mailbox_id);
    if (!updated) {
      WriteError(w, 409, "could not save mailbox; its address may already exist");
      return;
    }
  } else if (method == "POST") {
    // Counted inside the transaction and under the lock, so two creations through this handler
    // cannot both take the last place.
    int64_t count = 0;
    if (!tx->QueryRow("SELECT COUNT(*) FROM mailboxes WHERE mail_domain_id = ?", domain_id)
             .Scan(count)) {
      WriteError(w, 503, "mail database unavailable");
      return;
    }
    if (count >= kMailboxesPerDomain) {
      WriteError(w, 409, "website mailbox limit reached");
      return;
    }
    auto inserted = tx->Exec(
        "INSERT INTO mailboxes (mail_domain_id, email, password_hash, quota_mb, display_name, "
        "active) VALUES (?, ?, ?, ?, ?, ?)",
        domain_id, address, *password_hash, in->quota_mb, in->display_name, in->active);
    if (!inserted) {
      WriteError(w, 409, "mailbox address already exists or could not be saved");
      return;
    }
    // Storage is named after the mailbox number, so the row has to be inserted before its
    // directory can be made.
    mailbox_id = inserted->last_insert_id;
    if (mailbox_id < 1) {
      WriteError(w, 500, "could not reserve mailbox identity");
      return;
    }
    if (!prepareMail(mailbox_id)) {
      WriteError(w, 500, "could not create isolated mailbox storage");
      return;
    }
    // Set only once the directory exists, so compensate removes storage made by this request and
    // never that of an existing mailbox.
    created_storage = true;
  } else if (method == "DELETE") {
    // Compared exactly with the stored address, so different case or stray spaces are refused.
    if (in->confirmation != current.email) {
      WriteError(w, 400, "type the exact email address to confirm deletion");
      return;
    }
    if (!tx->Exec("DELETE FROM mailboxes WHERE id = ?", mailbox_id)) {
      WriteError(w, 409, "could not save mailbox; its address may already exist");
      return;
    }
  } else {
    WriteError(w, 405, "method not allowed");
    return;
  }

  // Undoes everything above, once, still under the lock.
  auto compensate = [&] {
    (void)tx->Rollback();
    // A fresh context, since the change may have failed because its own deadline passed.
    const core::Context undo = core::Context::Background().WithTimeout(kCompensationDeadline);
    // Reads through the database and not the transaction, after the rollback, so the rebuild sees
    // the state before this change.
    mailserver::QuerierOf<db::DB> committed(*MailDB);
    if (!syncMail(undo, committed)) {
      (void)mailserver::Command(undo, "/usr/bin/systemctl", {"stop", "postfix", "dovecot"});
    }
    // A client may have logged in while the files showed the pending change. After a rename from
    // a@ to b@, sessions can exist under either address, so both are closed.
    if (method == "PUT" || method == "DELETE") (void)kickMail(undo, current.email);
    if (method == "POST" || method == "PUT") (void)kickMail(undo, address);
    if (created_storage) (void)removeMailboxHome(mailbox_id);
    undo.Cancel();
  };
  // Reads inside the open transaction, so the mail files already show the change while it can
  // still be rolled back.
  mailserver::QuerierOf<db::Tx> pending(*tx);
  if (!syncMail(ctx, pending)) {
    compensate();
    WriteError(w, 500, "mail runtime could not be updated; mailbox change was not saved");
    return;
  }
  // Comes after the rebuild, so a client that reconnects at once is checked against the new files.
  // A new mailbox has no earlier sessions to close.
  if ((method == "PUT" || method == "DELETE") && !kickMail(ctx, current.email)) {
    compensate();
    WriteError(w, 500, "mailbox sessions could not be revoked; change was not saved");
    return;
  }
  if (!tx->Commit()) {
    compensate();
    WriteError(w, 503, "mailbox change could not be committed");
    return;
  }
  ctx.Cancel();

  std::string warning;
  // Deleting mail cannot be undone, so it waits for the commit. A failure here only adds a
  // warning, as the mailbox itself is already gone.
  if (method == "DELETE" && !removeMailboxHome(mailbox_id)) warning = kStorageWarning;
  if (Dash != nullptr) {
    // The action is named after the HTTP method, such as mailbox_put, and the entry names the
    // website's domain rather than the mailbox address.
    Dash->AuditLog(r, auth::UserIDFromContext(r), "mailbox_" + core::ToLowerASCII(method),
                   "mailbox", site->domain);
  }
  WriteJSON(
      w, 200, true,
      core::SortedObject(core::Json{{"applied", true}, {"id", mailbox_id}, {"warning", warning}}),
      "");
}

}  // namespace yolvanex::handlers
