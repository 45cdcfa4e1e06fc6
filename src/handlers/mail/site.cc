// What the website mailbox routes, the message reader and the email-control
// endpoints share: the website behind a request, the mailbox it names, the
// mailbox address rules and the host's mail service operations.

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "auth/identity.h"
#include "core/confined_dir.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "core/unicode_case.h"
#include "handlers/dns/rules.h"
#include "handlers/mail/handlers.h"
#include "mailcontrol/relay_socket.h"
#include "mailserver/mailserver.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// Bounds one port probe. mailReady makes up to two in a row, so a listing or a change can wait
// about 600 ms here.
constexpr auto kReadyProbe = 300ms;
// doveadm's EX_NOUSER: "no users kicked", nobody had a session open.
constexpr std::string_view kNoUsersKicked = "exit status 68";

// mailSite and ownedMailbox share this one error, so a website or mailbox of another owner looks
// the same to the client as one that does not exist.
core::Error NotFound() { return core::Error("not found", core::ErrorKind::kNotExist); }

// Only the connection itself counts: no SMTP or IMAP greeting is read, and the probe is not tied
// to any request.
bool Accepts(std::string_view address) {
  return mailcontrol::DialTCP(core::Context::Background(), "tcp", address, kReadyProbe).has_value();
}

// Whether `err` or one of its causes is exactly `text`.
bool CausedBy(const core::Error& err, std::string_view text) {
  // Starts at the outermost error and compares whole messages, so an exit status wrapped in a
  // longer message is still found as its cause.
  for (const core::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == text) return true;
  }
  return false;
}

}  // namespace

core::Json MailboxJSON(const websiteMailbox& m) {
  // The last three figures do not come from the store. The caller must fill them from the Maildir
  // first, as ListWebsiteMailboxes does.
  return core::Json{{"id", m.id},
                    {"email", m.email},
                    {"display_name", m.display_name},
                    {"quota_mb", m.quota_mb},
                    {"active", m.active},
                    {"revision", m.revision},
                    {"used_bytes", m.used_bytes},
                    {"messages", m.messages},
                    {"unread", m.unread}};
}

// Reads by position: each query whose rows come here must select these six columns in this order.
// The storage figures in `out` stay untouched.
core::Status scanWebsiteMailbox(db::Rows& rows, websiteMailbox& out) {
  return rows.Scan(out.id, out.email, out.display_name, out.quota_mb, out.active, out.revision);
}

core::Result<std::string> mailAddress(std::string_view local_part, std::string_view domain) {
  const std::string local = core::ToLower(core::TrimSpace(local_part));
  // The empty test must stay first, because front() and back() are undefined on an empty string.
  // ".a", "a." and "a..b" are all refused.
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string::npos) {
    return core::Fail(core::Error("invalid mailbox name", core::ErrorKind::kInvalid));
  }
  // Works byte by byte, so a letter that is still multi-byte UTF-8 after lower-casing is refused.
  for (const char c : local) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) {
      return core::Fail(
          core::Error("mailbox name supports letters, digits, dots, underscores and hyphens",
                      core::ErrorKind::kInvalid));
    }
  }
  return local + "@" + std::string(domain);
}

// The owner returned is the website's, not the caller's. An administrator working on someone
// else's website therefore still queries and creates mail rows under that website's owner.
core::Result<mailWebsite> MailHandler::mailSite(const http::Request& r) const {
  const std::optional<int64_t> caller = auth::UserIDFromContext(r);
  if (!caller || WebDB == nullptr) return std::unexpected(NotFound());
  const std::string& id = r.PathValue("id");
  std::string domain;
  int64_t owner = 0;
  std::optional<std::string> status;
  // The path value may be the numeric id or the domain name, hence bound twice; if it matches two
  // rows, the lowest id wins. A NULL status counts as not deleted.
  if (!WebDB
           ->QueryRowContext(r.context(),
                             "SELECT domain, user_id, status FROM domains WHERE CAST(id AS TEXT) "
                             "= ? OR domain = ? ORDER BY id LIMIT 1",
                             id, id)
           .Scan(domain, owner, status) ||
      status.value_or("") == "deleted" ||
      (auth::RoleFromContext(r) != "admin" && owner != *caller)) {
    return std::unexpected(NotFound());
  }
  // Normalized after the lookup, so mail_domains is queried with this form and not with the
  // spelling stored in domains.
  domain = normalizeDNSHost(domain);
  if (!validDNSHost(domain, false)) return core::Fail(core::Error("invalid domain"));
  return mailWebsite{.domain = std::move(domain), .owner = owner};
}

std::string MailHandler::mailboxHome(int64_t id) const {
  // With StorageRoot "/srv/m", mailbox 7 lives in /srv/m/mailbox-7.
  if (StorageRoot.empty()) return mailserver::Home(id);
  return core::path::Join(StorageRoot, "mailbox-" + std::to_string(id));
}

bool MailHandler::mailReady() const {
  struct stat st {};
  // The marker is tested first, so a host without it is reported as not ready without any
  // dialling.
  if (::stat(std::string(mailserver::kManagedMarker).c_str(), &st) != 0) return false;
  return Accepts("127.0.0.1:25") && Accepts("127.0.0.1:993");
}

// The querier decides which state reaches the mail files: an open transaction gives the pending
// change, the database itself the committed one.
core::Status MailHandler::syncMail(const core::Context& ctx, mailserver::Querier& querier) const {
  if (SyncMail) return SyncMail(ctx, querier);
  return mailserver::Sync(ctx, querier);
}

core::Status MailHandler::prepareMail(int64_t id) const {
  if (PrepareMail) return PrepareMail(id);
  return mailserver::CreateMailbox(id);
}

core::Status MailHandler::kickMail(const core::Context& ctx, std::string_view address) const {
  core::Status st =
      KickMail ? KickMail(ctx, address)
               : mailserver::Command(ctx, "/usr/bin/doveadm", {"kick", std::string(address)});
  // An owner with no open session is the normal case. Without this, changing such a mailbox would
  // fail and be rolled back.
  if (!st && CausedBy(st.error(), kNoUsersKicked)) return {};
  return st;
}

core::Status MailHandler::removeMailboxHome(int64_t id) const {
  return core::RemoveAllNoLinks(mailboxHome(id));
}

core::Result<websiteMailbox> MailHandler::ownedMailbox(const http::Request& r) const {
  auto site = mailSite(r);
  if (!site) return std::unexpected(NotFound());
  auto mid = core::Atoi(r.PathValue("mid"));
  if (!mid || *mid < 1 || MailDB == nullptr) return std::unexpected(NotFound());
  // The join ties the mailbox to this website's domain and owner, so a valid number from another
  // domain gives not found.
  auto rows = MailDB->QueryContext(
      r.context(),
      "SELECT m.id, m.email, m.display_name, m.quota_mb, m.active, m.revision FROM mailboxes m "
      "JOIN mail_domains d ON d.id = m.mail_domain_id WHERE m.id = ? AND d.domain = ? AND "
      "d.user_id = ?",
      *mid, site->domain, site->owner);
  if (!rows || !rows->Next()) return std::unexpected(NotFound());
  websiteMailbox out;
  if (!scanWebsiteMailbox(*rows, out)) return std::unexpected(NotFound());
  return out;
}

}  // namespace yolvanex::handlers
