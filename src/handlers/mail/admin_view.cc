// The administrator's read-only view of the Mail store's records: every
// mail domain, and the mailboxes and aliases of one. The route table answers
// every other method of the group before these run; no answer ever carries
// a password hash.

#include <functional>
#include <optional>
#include <string>

#include "core/gotext.h"
#include "core/gotime.h"
#include "db/models.h"
#include "handlers/common.h"
#include "handlers/mail/handlers.h"

namespace yolvanex::handlers {
namespace {

// Applies when the request gives no limit of its own.
constexpr int64_t kDefaultLimit = 50;

// Used by both the list and the single lookup, so a domain looks the same in either answer.
core::Json DomainJSON(const db::MailDomain& d) {
  return core::Json{{"id", d.id},
                    {"domain", d.domain},
                    {"user_id", d.user_id},
                    {"created_at", core::FormatRFC3339Nano(d.created_at)}};
}

core::Json ListAnswer(core::Json items) {
  // The size must be taken before `items` is moved into the answer below. It counts the rows of
  // this answer, not of the table: 120 domains read with a limit of 50 give a total of 50.
  const size_t total = items.size();
  return core::SortedObject(core::Json{{"items", std::move(items)}, {"total", total}});
}

// {id} as a number; anything else names no mail domain.
int64_t DomainIDOf(const http::Request& r) { return core::Atoi(r.PathValue("id")).value_or(0); }

// Answers the rows of a list query as {items, total}, each row made a record
// by `record`; a row it cannot read is left out, a query that failed is
// answered with the store's text.
void WriteRecords(http::ResponseWriter& w, db::Result<db::Rows> rows,
                  const std::function<std::optional<core::Json>(db::Rows&)>& record) {
  if (!rows) {
    WriteError(w, 500, rows.error().message());
    return;
  }
  // Starting from an explicit array makes an empty result come out as [] and not as null.
  core::Json items = core::Json::array();
  while (rows->Next()) {
    // `record` is called with the cursor already on its row and must only read it; calling Next
    // there would skip rows. A row left out here is missing from `total` as well.
    if (auto item = record(*rows)) items.push_back(std::move(*item));
  }
  WriteJSON(w, 200, true, ListAnswer(std::move(items)), "");
}

}  // namespace

void MailHandler::ListDomains(http::ResponseWriter& w, http::Request& r) {
  // This must come first, because the query is an argument of WriteRecords and runs before that
  // function is entered.
  if (MailDB == nullptr) {
    WriteError(w, 500, "mail database unavailable");
    return;
  }
  // Domains created at the same moment are ordered by id, so the order is the same on every
  // request and pages do not overlap. The limit is bound before the offset, in the order of the
  // placeholders.
  WriteRecords(
      w,
      MailDB->QueryContext(r.context(),
                           "SELECT id, domain, user_id, created_at FROM mail_domains ORDER BY "
                           "created_at DESC, id DESC LIMIT ? OFFSET ?",
                           IntQueryParam(r, "limit", kDefaultLimit), IntQueryParam(r, "offset", 0)),
      [](db::Rows& rows) -> std::optional<core::Json> {
        db::MailDomain d;
        // Scan fills its targets by position, so they must follow the order of the SELECT list.
        if (!rows.Scan(d.id, d.domain, d.user_id, d.created_at)) return std::nullopt;
        return DomainJSON(d);
      });
}

void MailHandler::GetDomain(http::ResponseWriter& w, http::Request& r) {
  // Here an id that is not a number is answered with 400, while the mailbox and alias lists turn
  // it into 0 and return an empty list.
  auto id = core::Atoi(r.PathValue("id"));
  if (!id) {
    WriteError(w, 400, "invalid id");
    return;
  }
  db::MailDomain d;
  // The null test stands first in the ||, so the query is never reached without a store. Past this
  // condition the scan has succeeded and `d` is filled.
  if (MailDB == nullptr ||
      !MailDB
           ->QueryRowContext(
               r.context(), "SELECT id, domain, user_id, created_at FROM mail_domains WHERE id = ?",
               *id)
           .Scan(d.id, d.domain, d.user_id, d.created_at)) {
    WriteError(w, 404, "not found");
    return;
  }
  WriteJSON(w, 200, true, DomainJSON(d), "");
}

// Gives all mailboxes of the domain at once, with no paging. An id that matches no domain yields
// 200 with an empty list, since only the mailboxes table is asked.
void MailHandler::ListMailboxes(http::ResponseWriter& w, http::Request& r) {
  if (MailDB == nullptr) {
    WriteError(w, 500, "mail database unavailable");
    return;
  }
  WriteRecords(w,
               MailDB->QueryContext(r.context(),
                                    "SELECT id, mail_domain_id, email, quota_mb, created_at FROM "
                                    "mailboxes WHERE mail_domain_id = ?",
                                    DomainIDOf(r)),
               [](db::Rows& rows) -> std::optional<core::Json> {
                 db::Mailbox m;
                 // The columns are named one by one in the query, so the password hash is not even
                 // read from the store. Anyone adding a column must extend the SELECT, this scan
                 // and the record together.
                 if (!rows.Scan(m.id, m.mail_domain_id, m.email, m.quota_mb, m.created_at)) {
                   return std::nullopt;
                 }
                 return core::Json{{"id", m.id},
                                   {"mail_domain_id", m.mail_domain_id},
                                   {"email", m.email},
                                   {"quota_mb", m.quota_mb},
                                   {"created_at", core::FormatRFC3339Nano(m.created_at)}};
               });
}

// Works as ListMailboxes does, with the same handling of unknown ids and no limit on the rows.
void MailHandler::ListAliases(http::ResponseWriter& w, http::Request& r) {
  if (MailDB == nullptr) {
    WriteError(w, 500, "mail database unavailable");
    return;
  }
  WriteRecords(w,
               MailDB->QueryContext(r.context(),
                                    "SELECT id, mail_domain_id, source, destination, created_at "
                                    "FROM mail_aliases WHERE mail_domain_id = ?",
                                    DomainIDOf(r)),
               [](db::Rows& rows) -> std::optional<core::Json> {
                 db::MailAlias a;
                 // A row that does not scan is dropped by WriteRecords and the others are still
                 // answered.
                 if (!rows.Scan(a.id, a.mail_domain_id, a.source, a.destination, a.created_at)) {
                   return std::nullopt;
                 }
                 return core::Json{{"id", a.id},
                                   {"mail_domain_id", a.mail_domain_id},
                                   {"source", a.source},
                                   {"destination", a.destination},
                                   {"created_at", core::FormatRFC3339Nano(a.created_at)}};
               });
}

}  // namespace yolvanex::handlers
