// Sending from a mailbox opened in the mailbox reader: the approved
// templates of its mail domain with the domain's switches, and one message
// queued from one of them, accepted once per idempotency key.

#include <string>

#include "auth/identity.h"
#include "core/json.h"
#include "core/json_strict.h"
#include "handlers/common.h"
#include "handlers/mail/handlers.h"
#include "mailcontrol/service.h"

namespace yolvanex::handlers {
namespace {

// The variables of a send request: an object of texts (null counts as an
// empty text, as for any text field).
core::Status DecodeVariables(const core::Json& v, std::optional<mailcontrol::Values>& out) {
  if (!v.is_object()) {
    return core::Fail(
        core::Error("json: cannot unmarshal variables: not an object", core::ErrorKind::kInvalid));
  }
  mailcontrol::Values values;
  for (const auto& [name, value] : v.items()) {
    if (value.is_null()) {
      values[name] = "";
    } else if (value.is_string()) {
      values[name] = value.get<std::string>();
    } else {
      return core::Fail(core::Error("json: cannot unmarshal variables: " + name + " is no text",
                                    core::ErrorKind::kInvalid));
    }
  }
  out = std::move(values);
  return {};
}

}  // namespace

void MailHandler::MailboxTemplates(http::ResponseWriter& w, http::Request& r) {
  auto mailbox = readerMailbox(w, r);
  if (!mailbox) return;
  if (Control == nullptr) {
    WriteError(w, 503, "email control unavailable");
    return;
  }
  int64_t domain = 0;
  bool enabled = false, paused = false;
  if (!MailDB
           ->QueryRowContext(r.context(),
                             "SELECT m.mail_domain_id, coalesce(c.enabled, 0), "
                             "coalesce(c.paused, 0) FROM mailboxes m LEFT JOIN mail_control c ON "
                             "c.domain_id = m.mail_domain_id WHERE m.id = ?",
                             mailbox->id)
           .Scan(domain, enabled, paused)) {
    WriteError(w, 503, "sending policy unavailable");
    return;
  }
  auto templates = Control->Templates(r.context(), domain);
  if (!templates) {
    WriteError(w, 503, "templates unavailable");
    return;
  }
  core::Json approved = core::Json::array();
  for (const mailcontrol::Template& t : *templates) {
    if (t.Status == "approved") approved.push_back(mailcontrol::TemplateJSON(t));
  }
  WriteJSON(w, 200, true,
            core::SortedObject(core::Json{{"templates", std::move(approved)},
                                          {"enabled", enabled},
                                          {"paused", paused},
                                          {"relay_ready", Control->Ready()}}),
            "");
}

void MailHandler::MailboxSend(http::ResponseWriter& w, http::Request& r) {
  // Queueing waits for the service, which the worker holds through a whole
  // SMTP exchange: the answer is written when the job is, however long.
  LiftRequestLimits(w);
  RenewBodyReadLimit(w, r);
  auto mailbox = readerMailbox(w, r);
  if (!mailbox) return;
  if (Control == nullptr) {
    WriteError(w, 503, "email control unavailable");
    return;
  }
  mailcontrol::SendRequest in;
  core::StrictJsonFields fields;
  fields.Bind("template_id", &in.TemplateID)
      .Bind("revision", &in.Revision)
      .Bind("recipient", &in.Recipient)
      .Bind("variables", [&in](const core::Json& v) { return DecodeVariables(v, in.Variables); })
      .Bind("idempotency_key", &in.Key);
  if (!controlInput(w, r, fields)) return;
  auto job = Control->Enqueue(r.context(), mailbox->id, auth::UserIDFromContext(r).value_or(0), in);
  if (!job) {
    WriteError(w, 400, job.error().message());
    return;
  }
  WriteJSON(w, 200, true, mailcontrol::JobJSON(*job), "");
}

}  // namespace yolvanex::handlers
