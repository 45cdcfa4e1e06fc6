/*
 * Lets a mailbox route take an address in place of the id: the wrapper looks the address up and
 * puts the number into `mid` before calling `next`. A `mid` without '@' goes on unchanged and
 * needs no database. The handler keeps `this`, so the MailHandler must outlive it.
 */
#include <string>

#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/mail/handlers.h"
#include "http/query.h"
#include "http/status.h"

namespace yolvanex::handlers {

http::Handler MailHandler::MailboxAddressRoute(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Decoded before the search for '@', which may arrive as %40.
    auto mid = http::PathUnescape(r.PathValue("mid"));
    if (!mid) {
      WriteError(w, http::kStatusNotFound, "mailbox unavailable");
      return;
    }
    if (mid->find('@') == std::string::npos) {
      next(w, r);
      return;
    }
    if (MailDB == nullptr) {
      WriteError(w, http::kStatusServiceUnavailable, "mail database unavailable");
      return;
    }
    int64_t id = 0;
    auto found = MailDB
                     ->QueryRowContext(r.context(), "SELECT id FROM mailboxes WHERE email=?",
                                       core::ToLowerASCII(*mid))
                     .Scan(id);
    if (!found) {
      if (found.error().Is(core::ErrorKind::kNoRows)) {
        WriteError(w, http::kStatusNotFound, "mailbox unavailable");
      } else {
        WriteError(w, http::kStatusServiceUnavailable, "mail database unavailable");
      }
      return;
    }
    r.SetPathValue("mid", std::to_string(id));
    next(w, r);
  };
}

}  // namespace yolvanex::handlers
