// The email-control changes under a website: templates written and sent for
// review by the website's owner or an administrator, reviewed, switched on,
// off or into pause and jobs cancelled or retried by administrators. Every
// change goes through the service, whose one mutex the send worker holds
// through a whole SMTP exchange: a change may wait that long, so each of
// these routes lifts its write limit and answers once the change is done.

#include <string>

#include "auth/identity.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/json_strict.h"
#include "handlers/common.h"
#include "handlers/mail/handlers.h"
#include "http/request.h"
#include "mailcontrol/service.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kControlBodyLimit = 65536;

// A path number that does not parse counts as 0, which matches no row.
int64_t RouteID(const http::Request& r, std::string_view key) {
  return core::Atoi(r.PathValue(key)).value_or(0);
}

int64_t Caller(const http::Request& r) { return auth::UserIDFromContext(r).value_or(0); }

void RefuseService(http::ResponseWriter& w, const core::Error& err) {
  WriteError(w, 400, err.message());
}

}  // namespace

bool controlInput(http::ResponseWriter& w, http::Request& r, const core::StrictJsonFields& target) {
  auto body = http::ReadBody(r, kControlBodyLimit);
  std::optional<core::Json> first;
  if (body) {
    if (auto parsed = core::ParseJSON(*body, core::JsonFields::Mode::kDecoder)) {
      first = std::move(*parsed);
    }
  }
  if (!first || !target.Apply(*first)) {
    WriteError(w, 400, "invalid request or unsupported fields");
    return false;
  }
  // The first value was one object of known keys; anything after it but
  // white space makes the whole body no single value.
  if (!core::ParseJSON(*body, core::JsonFields::Mode::kUnmarshal)) {
    WriteError(w, 400, "only one JSON object permitted");
    return false;
  }
  return true;
}

bool controlAdmin(http::ResponseWriter& w, const http::Request& r) {
  // Settings and job actions check the caller before the website.
  w.Header().Set("Cache-Control", "no-store");
  if (auth::RoleFromContext(r) == "admin") return true;
  WriteError(w, 403, "administrator required");
  return false;
}

std::optional<controlDomain> MailHandler::controlSite(http::ResponseWriter& w,
                                                      http::Request& r) const {
  w.Header().Set("Cache-Control", "no-store");
  if (Control == nullptr) {
    WriteError(w, 503, "email control unavailable");
    return std::nullopt;
  }
  auto site = mailSite(r);
  if (!site) {
    WriteError(w, 404, "website unavailable");
    return std::nullopt;
  }
  if (MailDB == nullptr) {
    WriteError(w, 503, "mail database unavailable");
    return std::nullopt;
  }
  controlDomain out;
  int64_t mail_owner = 0;
  auto found =
      MailDB
          ->QueryRowContext(r.context(), "SELECT id, user_id FROM mail_domains WHERE domain = ?",
                            site->domain)
          .Scan(out.domain, mail_owner);
  if (!found && !found.error().Is(core::ErrorKind::kNoRows)) {
    WriteError(w, 503, "mail database unavailable");
    return std::nullopt;
  }
  if (!found || mail_owner != site->owner) {
    WriteError(w, 409, "create a website mailbox first; mail ownership must match the website");
    return std::nullopt;
  }
  out.owner = site->owner;
  return out;
}

// Each change below waits for the service, which the send worker may hold
// through a whole SMTP exchange: its answer comes however long that takes,
// while its small body still has the server's time to arrive.
void MailHandler::EmailControlSettings(http::ResponseWriter& w, http::Request& r) {
  LiftRequestLimits(w);
  RenewBodyReadLimit(w, r);
  if (!controlAdmin(w, r)) return;
  auto site = controlSite(w, r);
  if (!site) return;
  bool enabled = false, paused = false;
  core::StrictJsonFields fields;
  fields.Bind("enabled", &enabled).Bind("paused", &paused);
  if (!controlInput(w, r, fields)) return;
  if (auto st = Control->Settings(r.context(), site->domain, Caller(r), enabled, paused); !st) {
    RefuseService(w, st.error());
    return;
  }
  WriteJSON(w, 200, true, core::Json{{"saved", true}}, "");
}

void MailHandler::EmailControlTemplate(http::ResponseWriter& w, http::Request& r) {
  LiftRequestLimits(w);
  RenewBodyReadLimit(w, r);
  auto site = controlSite(w, r);
  if (!site) return;
  mailcontrol::Template in;
  core::StrictJsonFields fields;
  fields.Bind("id", &in.ID)
      .Bind("revision", &in.Revision)
      .Bind("name", &in.Name)
      .Bind("subject", &in.Subject)
      .Bind("body", &in.Body)
      .Bind("rules", [&in](const core::Json& v) -> core::Status {
        auto rules = mailcontrol::DecodeRules(v, /*disallow_unknown=*/true);
        if (!rules) return std::unexpected(rules.error());
        in.Rules = std::move(*rules);
        return {};
      });
  if (!controlInput(w, r, fields)) return;
  auto saved = Control->SaveTemplate(r.context(), site->domain, site->owner, Caller(r), in);
  if (!saved) {
    RefuseService(w, saved.error());
    return;
  }
  WriteJSON(w, 200, true, mailcontrol::TemplateJSON(*saved), "");
}

void MailHandler::EmailControlReview(http::ResponseWriter& w, http::Request& r) {
  LiftRequestLimits(w);
  RenewBodyReadLimit(w, r);
  auto site = controlSite(w, r);
  if (!site) return;
  int64_t revision = 0;
  std::string action, note;
  core::StrictJsonFields fields;
  fields.Bind("revision", &revision).Bind("action", &action).Bind("note", &note);
  if (!controlInput(w, r, fields)) return;
  // Anyone who may see the website asks for review; only administrators
  // decide it.
  if (action != "pending" && !controlAdmin(w, r)) return;
  const bool admin = auth::RoleFromContext(r) == "admin";
  if (auto st = Control->Transition(r.context(), site->domain, site->owner, Caller(r),
                                    RouteID(r, "tid"), revision, admin, action, note);
      !st) {
    RefuseService(w, st.error());
    return;
  }
  WriteJSON(w, 200, true, core::Json{{"saved", true}}, "");
}

void MailHandler::EmailControlJob(http::ResponseWriter& w, http::Request& r) {
  LiftRequestLimits(w);
  RenewBodyReadLimit(w, r);
  if (!controlAdmin(w, r)) return;
  auto site = controlSite(w, r);
  if (!site) return;
  std::string action;
  core::StrictJsonFields fields;
  fields.Bind("action", &action);
  if (!controlInput(w, r, fields)) return;
  if (auto st = Control->JobAction(r.context(), site->domain, Caller(r), RouteID(r, "jid"), action);
      !st) {
    RefuseService(w, st.error());
    return;
  }
  WriteJSON(w, 200, true, core::Json{{"saved", true}}, "");
}

}  // namespace yolvanex::handlers
