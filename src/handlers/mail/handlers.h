#pragma once

// Mail: the mailbox reader, the email-control endpoints, the website
// mailboxes and the older mail-domain listing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::mailcontrol {
class Service;
}  // namespace yolvanex::mailcontrol

namespace yolvanex::mailserver {
class Querier;
}  // namespace yolvanex::mailserver

namespace yolvanex::core {
class StrictJsonFields;
}  // namespace yolvanex::core

namespace yolvanex::handlers {

struct AuthHandler;
struct DashboardStores;

// A mailbox as the API shows it, never with its password hash. Only the
// website's list fills the storage figures.
struct websiteMailbox {
  int64_t id = 0;
  std::string email;
  std::string display_name;
  int64_t quota_mb = 0;
  bool active = false;
  int64_t revision = 0;
  int64_t used_bytes = 0;
  int64_t messages = 0;
  int64_t unread = 0;
};
// The record in its declared key order.
core::Json MailboxJSON(const websiteMailbox& m);

// The website behind a request's {id}: its domain as a mail domain names it
// and the panel account that owns it.
struct mailWebsite {
  std::string domain;
  int64_t owner = 0;
};

// The mail domain an email-control request acts on, and its owner (also the
// owner of the website of the same name).
struct controlDomain {
  int64_t domain = 0;
  int64_t owner = 0;
};

// A mailbox as the reader sees it at login or at a session check: its stored
// password hash and the hash of its identity (website, owner, mail domain,
// id, address, revision, password hash), which every session is bound to.
struct mailReader {
  std::string password_hash;
  std::string identity_hash;
  websiteMailbox mailbox;
};

// The reader login's body, the address trimmed and lower-cased.
struct mailboxLogin {
  std::string email;
  std::string password;
  std::string challenge_token;
  std::string challenge_nonce;
};

struct MailHandler {
  db::DB* MailDB = nullptr;
  db::DB* WebDB = nullptr;
  DashboardStores* Dash = nullptr;
  // Its login protection also guards the mailbox reader's logins.
  AuthHandler* AuthH = nullptr;
  mailcontrol::Service* Control = nullptr;
  // Reader sessions' lifetime and idle limit are counted on it; tests pin it.
  const core::Clock* clock = &core::SystemClock();
  // Stand-ins for the mail storage root and for the host operations that
  // rebuild the mail server's files (mailserver::Sync), make a mailbox's
  // storage (mailserver::CreateMailbox) and close an address's open
  // sessions. Empty, as the daemon leaves them, selects the real ones;
  // tests set them only for failures the real servers cannot be made to
  // show.
  std::string StorageRoot;
  std::function<core::Status(const core::Context&, mailserver::Querier&)> SyncMail;
  std::function<core::Status(int64_t)> PrepareMail;
  std::function<core::Status(const core::Context&, std::string_view)> KickMail;

  // Refreshes the per-mailbox counts the email-control dashboard shows; the
  // email-control worker calls it at most every 30 s.
  core::Status RefreshEmailSnapshots(const core::Context& ctx);

  // Middleware of the /api/mailbox/{mid} group: a {mid} holding "@" is a
  // mailbox address and is replaced by that mailbox's number.
  http::Handler MailboxAddressRoute(http::Handler next) const;

  // POST /api/mailbox/{mid}/login
  void MailboxLogin(http::ResponseWriter& w, http::Request& r);
  // POST /api/mailbox/{mid}/login-challenge
  void MailboxChallenge(http::ResponseWriter& w, http::Request& r);
  // GET /api/mailbox/{mid}/session
  void MailboxSession(http::ResponseWriter& w, http::Request& r);
  // POST /api/mailbox/{mid}/logout
  void MailboxLogout(http::ResponseWriter& w, http::Request& r);
  // GET /api/mailbox/{mid}/messages
  void ListMailboxMessages(http::ResponseWriter& w, http::Request& r);
  // GET /api/mailbox/{mid}/message
  void ReadMailboxMessage(http::ResponseWriter& w, http::Request& r);
  // GET /api/mailbox/{mid}/templates
  void MailboxTemplates(http::ResponseWriter& w, http::Request& r);
  // POST /api/mailbox/{mid}/send
  void MailboxSend(http::ResponseWriter& w, http::Request& r);
  // GET /api/mail-control/{id}
  void EmailControlDashboard(http::ResponseWriter& w, http::Request& r);
  // POST /api/mail-control/{id}/settings
  void EmailControlSettings(http::ResponseWriter& w, http::Request& r);
  // POST /api/mail-control/{id}/templates
  void EmailControlTemplate(http::ResponseWriter& w, http::Request& r);
  // POST /api/mail-control/{id}/templates/{tid}/review
  void EmailControlReview(http::ResponseWriter& w, http::Request& r);
  // POST /api/mail-control/{id}/jobs/{jid}
  void EmailControlJob(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/mailboxes
  void ListWebsiteMailboxes(http::ResponseWriter& w, http::Request& r);
  // POST /api/domains/{id}/mailboxes; PUT, DELETE .../mailboxes/{mid}
  void MutateWebsiteMailbox(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/mailboxes/{mid}/messages
  void ListWebsiteMessages(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/mailboxes/{mid}/message
  void ReadWebsiteMessage(http::ResponseWriter& w, http::Request& r);
  // GET /api/mail/domains
  void ListDomains(http::ResponseWriter& w, http::Request& r);
  // GET /api/mail/domains/{id}
  void GetDomain(http::ResponseWriter& w, http::Request& r);
  // GET /api/mail/domains/{id}/mailboxes
  void ListMailboxes(http::ResponseWriter& w, http::Request& r);
  // GET /api/mail/domains/{id}/aliases
  void ListAliases(http::ResponseWriter& w, http::Request& r);
  // POST /api/mail/domains (retired: the route table answers 410 first)
  void CreateDomain(http::ResponseWriter& w, http::Request& r);
  // PUT /api/mail/domains/{id} (retired)
  void UpdateDomain(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/mail/domains/{id} (retired)
  void DeleteDomain(http::ResponseWriter& w, http::Request& r);
  // POST /api/mail/domains/{id}/mailboxes (retired)
  void CreateMailbox(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/mail/domains/{id}/mailboxes/{mid} (retired)
  void DeleteMailbox(http::ResponseWriter& w, http::Request& r);
  // POST /api/mail/domains/{id}/aliases (retired)
  void CreateAlias(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/mail/domains/{id}/aliases/{aid} (retired)
  void DeleteAlias(http::ResponseWriter& w, http::Request& r);

  // The website of {id} and its owner, for an administrator or the owner;
  // a website marked deleted is not found (kind kNotExist), a domain that
  // is no valid host name fails with "invalid domain".
  core::Result<mailWebsite> mailSite(const http::Request& r) const;
  // The mailbox's home directory, keyed by its id.
  std::string mailboxHome(int64_t id) const;
  // Whether the managed mail services can take changes now: the managed
  // marker exists and SMTP (127.0.0.1:25) and IMAPS (127.0.0.1:993) take a
  // connection within 300 ms each. Never cached.
  bool mailReady() const;
  core::Status syncMail(const core::Context& ctx, mailserver::Querier& querier) const;
  core::Status prepareMail(int64_t id) const;
  // Closes the address's open Dovecot sessions. Dovecot's "no users kicked"
  // (exit status 68) means there were none, which is what was asked for.
  core::Status kickMail(const core::Context& ctx, std::string_view address) const;
  // Removes the mailbox's home with everything in it, never following a
  // link planted inside.
  core::Status removeMailboxHome(int64_t id) const;
  // The mailbox {mid} when it belongs to the website of {id} and its owner;
  // otherwise not found.
  core::Result<websiteMailbox> ownedMailbox(const http::Request& r) const;

  // The mail domain of the website {id}, after setting "Cache-Control:
  // no-store": a service must be there, the caller must see the website,
  // and the mail domain of its name must belong to the website's owner.
  // Otherwise the refusal has been answered.
  std::optional<controlDomain> controlSite(http::ResponseWriter& w, http::Request& r) const;

  // The mailbox {mid} when it is active, its website is active, its mail
  // domain and website have one owner, and the caller is an administrator
  // or that owner; otherwise not found.
  core::Result<mailReader> readerIdentity(const http::Request& r) const;
  // The mailbox of {mid} when the request carries a valid reader session
  // (its idle time then starts again); otherwise the refusal has been
  // answered. Every route that reads or sends for one mailbox runs it first.
  std::optional<websiteMailbox> readerMailbox(http::ResponseWriter& w, http::Request& r) const;
  // Sets (or clears) the reader cookie of the mailbox.
  void readerCookie(http::ResponseWriter& w, std::string_view mailbox_id, std::string_view token,
                    bool clear) const;
  // The login body of a same-origin HTTPS request of a panel session, or
  // nothing after answering.
  std::optional<mailboxLogin> mailboxCredentials(http::ResponseWriter& w, http::Request& r) const;
  // Whether the panel's login protection lets the attempt go on, under the
  // account key "mailbox:<mid>:<address>"; false after answering. In
  // challenge mode a decision that lets it go on is answered too.
  bool mailboxAdmission(http::ResponseWriter& w, http::Request& r, bool challenge_mode,
                        const mailboxLogin& in) const;

  // One page of 50 of the `folder` query value's messages (INBOX when
  // absent), newest first, from `offset`, of the mailbox the reader opened.
  void listMailboxMessages(http::ResponseWriter& w, http::Request& r,
                           const websiteMailbox& mailbox) const;
  // The message of the `message_id` query value as readable text with its
  // attachment names, or with `download` "1" its stored file unchanged.
  void readMailboxMessage(http::ResponseWriter& w, http::Request& r,
                          const websiteMailbox& mailbox) const;
};

// Decodes the request body, at most 64 KiB, as exactly one JSON object of
// the keys `target` binds (unknown keys refused, nested ones too where the
// target's own setters refuse them); false after answering 400.
bool controlInput(http::ResponseWriter& w, http::Request& r, const core::StrictJsonFields& target);
// Whether the caller is an administrator; false after answering 403.
bool controlAdmin(http::ResponseWriter& w, const http::Request& r);

// The full address of `local_part` (trimmed, lower-cased, then checked:
// 1-64 bytes of a-z, 0-9, ".", "_", "-", no leading, trailing or double
// dot) at `domain`.
core::Result<std::string> mailAddress(std::string_view local_part, std::string_view domain);

// Reads the six columns id, email, display_name, quota_mb, active, revision
// of one row.
core::Status scanWebsiteMailbox(db::Rows& rows, websiteMailbox& out);

}  // namespace yolvanex::handlers
