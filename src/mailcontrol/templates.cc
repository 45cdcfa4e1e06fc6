// The template records, their review cycle and the per-domain switches.

#include <fmt/format.h>

#include <utility>

#include "core/json.h"
#include "mailcontrol/refusal.h"
#include "mailcontrol/rules.h"
#include "mailcontrol/service.h"

namespace yolvanex::mailcontrol {

namespace {

// Used twice: as the cap on stored templates per domain in SaveTemplate and as the row limit of
// the list in Templates.
constexpr int64_t kMaxTemplates = 200;
// In bytes, not characters, since it is compared with note.size().
constexpr size_t kMaxNote = 1000;

// Who may move a template from `status` by `action`.
bool Permitted(std::string_view status, std::string_view action, bool admin) {
  // Asking for review is open to owners and admins alike, but not from "approved" or from
  // "pending" itself.
  if (action == "pending") {
    return status == "draft" || status == "rejected" || status == "revoked";
  }
  if (!admin) return false;
  // From here only admins remain. An unknown status or action falls through to false.
  if (status == "pending") return action == "approved" || action == "rejected";
  return status == "approved" && action == "revoked";
}

}  // namespace

bool Service::Ready() const { return Transport != nullptr && Transport->Ready(); }

// Runs in the caller's transaction, so the event is committed together with the change it records.
// The owner is looked up at the time of writing and is 0 when the domain has no row.
core::Status Service::audit(db::Tx& tx, int64_t domain, int64_t actor, int64_t target,
                            std::string_view action, std::string_view detail) {
  auto r = tx.Exec(
      "INSERT INTO mail_control_events(domain_id, owner_id, actor, action, target, detail, "
      "created_at) VALUES (?, COALESCE((SELECT user_id FROM mail_domains WHERE id = ?), 0), "
      "?, ?, ?, ?, ?)",
      domain, domain, actor, action, target, detail, clock->Now().unix_sec);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Lists the newest ids first. The join keeps only templates written under the domain's present
// owner; those of an earlier owner stay in the table and still count towards the limit.
core::Result<std::vector<Template>> Service::Templates(const core::Context& ctx, int64_t domain) {
  if (auto st = StoreUnavailable(Mail); !st) return std::unexpected(st.error());
  // The columns must keep the order of kTemplateColumns, because scanTemplate reads them by
  // position.
  auto rows = Mail->QueryContext(
      ctx,
      "SELECT t.id, t.domain_id, t.owner_id, t.revision, t.name, t.subject, t.body, t.rules, "
      "t.status, t.reviewer, t.note, t.updated_at FROM mail_templates t "
      "JOIN mail_domains d ON d.id = t.domain_id AND d.user_id = t.owner_id "
      "WHERE t.domain_id = ? ORDER BY t.id DESC LIMIT ?",
      domain, kMaxTemplates);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Template> out;
  while (rows->Next()) {
    auto t = scanTemplate(*rows);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  // Tells a list that ended from one cut short by an error.
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

// An ID of 0 creates a template, any other edits that one. Validation and encoding come before the
// transaction, so refused input never opens one; the lock is held through the final read.
core::Result<Template> Service::SaveTemplate(const core::Context& ctx, int64_t domain,
                                             int64_t owner, int64_t actor, const Template& t) {
  std::lock_guard lock(mu_);
  if (auto st = Validate(t.Name, t.Subject, t.Body, t.Rules); !st) {
    return std::unexpected(st.error());
  }
  auto rules = core::EncodeJSON(RulesJSON(t.Rules));
  if (!rules) return std::unexpected(rules.error());
  if (auto st = StoreUnavailable(Mail); !st) return std::unexpected(st.error());

  auto tx = Mail->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  const int64_t now = clock->Now().unix_sec;
  int64_t id = t.ID;
  if (id != 0) {
    // The revision in the WHERE clause guards against lost edits: with revision 1 stored, an edit
    // carrying 1 makes it 2, and a second edit still carrying 1 matches no row. Status, reviewer
    // and note are reset so that an earlier approval does not cover the new text.
    auto r = tx->Exec(
        "UPDATE mail_templates SET name = ?, subject = ?, body = ?, rules = ?, status = 'draft', "
        "revision = revision + 1, reviewer = 0, note = '', updated_at = ? "
        "WHERE id = ? AND domain_id = ? AND owner_id = ? AND revision = ?",
        t.Name, t.Subject, t.Body, *rules, now, id, domain, owner, t.Revision);
    if (!r) return std::unexpected(r.error());
    // A stale revision, an unknown id and a foreign domain or owner all end here with the same
    // message.
    if (r->rows_affected == 0) {
      return core::Fail(Refusal("template changed or unavailable; refresh"));
    }
  } else {
    // Every template of the domain counts, whoever wrote it and whatever
    // its review state: the limit bounds the store, not one owner's list.
    int64_t count = 0;
    if (auto st = tx->QueryRow("SELECT count(*) FROM mail_templates WHERE domain_id = ?", domain)
                      .Scan(count);
        !st) {
      return std::unexpected(st.error());
    }
    // Counted in the same transaction as the insert: with 199 stored the save passes, with 200 it
    // is refused.
    if (count >= kMaxTemplates) return core::Fail(Refusal("template limit reached"));
    auto r = tx->Exec(
        "INSERT INTO mail_templates(domain_id, owner_id, name, subject, body, rules, status, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, 'draft', ?)",
        domain, owner, t.Name, t.Subject, t.Body, *rules, now);
    if (!r) return std::unexpected(r.error());
    id = r->last_insert_id;
  }
  // Returning before Commit gives up the template change along with its event.
  if (auto st = audit(*tx, domain, actor, id, "template.saved", "new review required"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());

  // Read back so that the caller gets the revision and the column defaults the database filled in.
  auto row = Mail->QueryRowContext(
      ctx, fmt::format("SELECT {} FROM mail_templates WHERE id = ?", kTemplateColumns), id);
  return scanTemplate(row);
}

// Moves one revision of a template through review. The action itself becomes the new status, which
// is why Permitted must accept it first. The revision is not raised here, so it counts edits only
// and a decision stays tied to the text it was made on.
core::Status Service::Transition(const core::Context& ctx, int64_t domain, int64_t owner,
                                 int64_t actor, int64_t id, int64_t revision, bool admin,
                                 std::string_view action, std::string_view note) {
  std::lock_guard lock(mu_);
  if (note.size() > kMaxNote || HasControlCharacter(note)) {
    return core::Fail(Refusal("review note exceeds limits"));
  }
  if (auto st = StoreUnavailable(Mail); !st) return st;

  auto tx = Mail->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto row = tx->QueryRow(
      fmt::format("SELECT {} FROM mail_templates WHERE id = ? AND domain_id = ? AND owner_id = ?",
                  kTemplateColumns),
      id, domain, owner);
  // A template missing under this domain and owner comes back as the scan's own error, not as a
  // Refusal.
  auto t = scanTemplate(row);
  if (!t) return std::unexpected(t.error());
  // A stale view is reported before permissions, so the reviewer refreshes
  // and sees what is actually there.
  if (t->Revision != revision) {
    return core::Fail(Refusal("template changed; refresh before reviewing"));
  }
  if (!Permitted(t->Status, action, admin)) {
    return core::Fail(Refusal("transition is not permitted"));
  }
  // The row may have been stored under other rules than today's, so it is validated again before
  // it moves on.
  if (auto st = Validate(t->Name, t->Subject, t->Body, t->Rules); !st) return st;

  // A resubmitted template has no reviewer yet; the event still names the actor.
  const int64_t reviewer = action == "pending" ? 0 : actor;
  // The id alone is enough, as domain, owner and revision were checked on this row within the same
  // transaction.
  auto r = tx->Exec(
      "UPDATE mail_templates SET status = ?, reviewer = ?, note = ?, updated_at = ? WHERE id = ?",
      action, reviewer, note, clock->Now().unix_sec, id);
  if (!r) return std::unexpected(r.error());
  if (auto st = audit(*tx, domain, actor, id, fmt::format("template.{}", action), note); !st) {
    return st;
  }
  return tx->Commit();
}

// Creates or replaces the domain's switches. An event is written even when the values stay the
// same, with the domain as its own target.
core::Status Service::Settings(const core::Context& ctx, int64_t domain, int64_t actor,
                               bool enabled, bool paused) {
  std::lock_guard lock(mu_);
  if (auto st = StoreUnavailable(Mail); !st) return st;
  auto tx = Mail->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto r = tx->Exec(
      "INSERT INTO mail_control(domain_id, enabled, paused) VALUES (?, ?, ?) "
      "ON CONFLICT(domain_id) DO UPDATE SET enabled = excluded.enabled, paused = excluded.paused",
      domain, int64_t{enabled}, int64_t{paused});
  if (!r) return std::unexpected(r.error());
  if (auto st = audit(*tx, domain, actor, domain, "settings.changed",
                      fmt::format("enabled={} paused={}", enabled, paused));
      !st) {
    return st;
  }
  return tx->Commit();
}

}  // namespace yolvanex::mailcontrol
