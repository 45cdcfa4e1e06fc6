/*
 * Gives a group of mail routes placeholder bodies: each HTTP handler here hands its response
 * writer to notImplemented and does nothing else, while the snapshot refresh simply reports
 * success. No state of MailHandler is read or changed, so calls may come in any order.
 */
#include "handlers/mail_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

// The context is not looked at, so even a cancelled one gives success.
core::Status MailHandler::RefreshEmailSnapshots(const core::Context&) {
  // Snapshots are filled in by the mailbox storage code; until it exists
  // there is nothing to refresh and the worker's heartbeat stays clean.
  return {};
}

// The request is left unnamed because nothing in it is used: the answer is the same whether or not
// the mailbox exists.
void MailHandler::ListMailboxMessages(http::ResponseWriter& w, http::Request&) {
  notImplemented(w);
}
void MailHandler::ReadMailboxMessage(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::MailboxTemplates(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::MailboxSend(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::EmailControlDashboard(http::ResponseWriter& w, http::Request&) {
  notImplemented(w);
}
void MailHandler::EmailControlSettings(http::ResponseWriter& w, http::Request&) {
  notImplemented(w);
}
void MailHandler::EmailControlTemplate(http::ResponseWriter& w, http::Request&) {
  notImplemented(w);
}
void MailHandler::EmailControlReview(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::EmailControlJob(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::ListWebsiteMessages(http::ResponseWriter& w, http::Request&) {
  notImplemented(w);
}
void MailHandler::ReadWebsiteMessage(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
// This handler and the six below it are marked as retired in the class declaration, where the
// route table is said to answer first.
void MailHandler::CreateDomain(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::UpdateDomain(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::DeleteDomain(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::CreateMailbox(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::DeleteMailbox(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::CreateAlias(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::DeleteAlias(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
