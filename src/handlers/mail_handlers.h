#pragma once

// Mail: the mailbox reader, the email-control endpoints, the website
// mailboxes and the older mail-domain listing.

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::mailcontrol {
class Service;
}  // namespace yolvanex::mailcontrol

namespace yolvanex::handlers {

struct AuthHandler;
struct DashboardHandler;

struct MailHandler {
  db::DB* MailDB = nullptr;
  db::DB* WebDB = nullptr;
  DashboardHandler* Dash = nullptr;
  // Its login protection also guards the mailbox reader's logins.
  AuthHandler* AuthH = nullptr;
  mailcontrol::Service* Control = nullptr;
  // Empty values select the built-in defaults: the mail storage root and
  // the hooks that rebuild, prepare and wake the mail server.
  std::string StorageRoot;
  std::function<core::Status(const core::Context&)> SyncMail;
  std::function<core::Status(const core::Context&, std::string_view)> PrepareMail;
  std::function<void()> KickMail;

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
};

}  // namespace yolvanex::handlers
