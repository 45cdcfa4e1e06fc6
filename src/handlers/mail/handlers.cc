/*
 * Answers the write endpoints for mail domains, mailboxes and aliases with the shared
 * notImplemented reply; each leaves its request unread and touches neither store, so these methods
 * need no member of the handler to be set.
 */
#include "handlers/mail/handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void MailHandler::CreateDomain(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::UpdateDomain(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::DeleteDomain(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::CreateMailbox(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::DeleteMailbox(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::CreateAlias(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void MailHandler::DeleteAlias(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
