// The send queue: accepting a request once, the administrator's cancel and
// retry, and the worker's dispatch of one job with its send policy.

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "mailcontrol/refusal.h"
#include "mailcontrol/service.h"

namespace yolvanex::mailcontrol {

namespace {

// Key lengths are in bytes and both ends are allowed: 16 and 100 pass, 15 and 101 are refused.
constexpr size_t kMinKey = 16;
constexpr size_t kMaxKey = 100;
// Enqueue counts this limit and the hourly one per mail domain, so all mailboxes of a domain share
// them. The refusal text there repeats both numbers and has to change with them.
constexpr int64_t kMaxPending = 100;
constexpr int64_t kMaxPerHour = 60;
constexpr int64_t kMaxRetriesPerHour = 60;
constexpr int64_t kHour = 3600;
constexpr auto kSendTimeout = std::chrono::seconds(30);
constexpr auto kFinishTimeout = std::chrono::seconds(5);

// Refusal texts of policy. Dispatch stores the message of a refusal as the detail of the blocked
// job, so these words also end up in mail_outbox.
constexpr std::string_view kSenderUnavailable = "sender unavailable";
constexpr std::string_view kSenderChanged = "sending disabled or sender changed";
constexpr std::string_view kWebsiteInactive = "website inactive or ownership changed";
constexpr std::string_view kTemplateStale = "template is not an approved current revision";
constexpr std::string_view kInvalidAddress = "invalid email address";
constexpr std::string_view kContentChanged = "message differs from approved template";
constexpr std::string_view kRelayUnavailable = "relay unavailable";

// One row from an open transaction or from a store, so that the policy
// reads the same way through either.
template <typename... Args>
db::Row RowOf(const core::Context&, db::Tx& tx, std::string_view sql, const Args&... args) {
  // The context is not needed here because the callers gave it to Begin.
  return tx.QueryRow(sql, args...);
}
template <typename... Args>
db::Row RowOf(const core::Context& ctx, db::DB& store, std::string_view sql, const Args&... args) {
  return store.QueryRowContext(ctx, sql, args...);
}

bool IsNoRows(const core::Error& err) { return err.Is(core::ErrorKind::kNoRows); }

}  // namespace

// Checks a job against the present state of mailbox, website and template, then renders its
// message; the first check that fails names the refusal. Enqueue and a retry run it inside their
// transaction, while Dispatch runs it on the store after its claim is committed. It writes
// nothing, so the caller decides what a refusal does to the job.
template <typename Source>
core::Result<Rendered> Service::policy(const core::Context& ctx, Source& source, const Job& job) {
  std::string email, domain_name;
  int64_t revision = 0, active = 0, domain_id = 0, owner = 0, enabled = 0, paused = 0;
  // The LEFT JOIN keeps a domain that has no mail_control row. COALESCE then reads it as not
  // enabled, so it is refused as disabled and not as a missing sender.
  if (auto st = RowOf(ctx, source,
                      "SELECT m.email, m.revision, m.active, d.id, d.domain, d.user_id, "
                      "COALESCE(c.enabled, 0), COALESCE(c.paused, 0) FROM mailboxes m "
                      "JOIN mail_domains d ON d.id = m.mail_domain_id "
                      "LEFT JOIN mail_control c ON c.domain_id = d.id WHERE m.id = ?",
                      job.MailboxID)
                    .Scan(email, revision, active, domain_id, domain_name, owner, enabled, paused);
      !st) {
    return core::Fail(Refusal(kSenderUnavailable));
  }
  // The job carries the owner, address and revision seen at enqueue. A mailbox queued at revision
  // 1 and now at 2 is refused, even if its address is the same. During Enqueue these values were
  // read just before in the same transaction.
  if (enabled == 0 || paused != 0 || active == 0 || domain_id != job.DomainID ||
      owner != job.OwnerID || email != job.Sender || revision != job.MailboxRevision) {
    return core::Fail(Refusal(kSenderChanged));
  }

  int64_t site_owner = 0;
  std::string site_status;
  // Websites live in another store, so this read goes through Web whatever the source is, outside
  // any mail transaction. A missing store, a failed read and a missing row all refuse; a NULL
  // status reads as empty text, which is not "active".
  if (Web == nullptr ||
      !Web->QueryRowContext(ctx,
                            "SELECT user_id, COALESCE(status, '') FROM domains WHERE domain = ?",
                            domain_name)
           .Scan(site_owner, site_status) ||
      site_owner != owner || site_status != "active") {
    return core::Fail(Refusal(kWebsiteInactive));
  }

  // The domain is part of the lookup, so a template id belonging to another domain finds no row
  // and is refused as stale.
  auto row = RowOf(
      ctx, source,
      fmt::format("SELECT {} FROM mail_templates WHERE id = ? AND domain_id = ?", kTemplateColumns),
      job.TemplateID, job.DomainID);
  auto t = scanTemplate(row);
  if (!t || t->Status != "approved" || t->Revision != job.TemplateRevision || t->OwnerID != owner) {
    return core::Fail(Refusal(kTemplateStale));
  }

  if (!Address(job.Recipient) || !Address(job.Sender)) {
    return core::Fail(Refusal(kInvalidAddress));
  }
  auto rendered = Render(job.Variables.value_or(Values{}), *t);
  if (!rendered) return std::unexpected(rendered.error());
  // Enqueue calls with an empty hash because it computes the hash from this very rendering. For a
  // stored job the hash is set, and any difference in the subject or body rendered now stops the
  // send.
  if (!job.ContentHash.empty() &&
      digest(ContentBytes(rendered->Subject, rendered->Body)) != job.ContentHash) {
    return core::Fail(Refusal(kContentChanged));
  }
  return rendered;
}

// Accepts a request at most once per mailbox and key. The lookup of an earlier job, the limits,
// the insert and the event share one transaction under mu_, so two calls on this service cannot
// both find the key unused or both take the last free place.
core::Result<Job> Service::Enqueue(const core::Context& ctx, int64_t mailbox, int64_t requester,
                                   const SendRequest& request) {
  std::lock_guard lock(mu_);
  Job job{.MailboxID = mailbox,
          .TemplateID = request.TemplateID,
          .TemplateRevision = request.Revision,
          .Requester = requester,
          .Recipient = request.Recipient,
          .Variables = request.Variables,
          .Key = request.Key};
  if (job.Key.size() < kMinKey || job.Key.size() > kMaxKey || HasControlCharacter(job.Key) ||
      !Address(job.Recipient)) {
    return core::Fail(Refusal("valid recipient and idempotency key required"));
  }
  auto canonical = RequestJSON(request);
  if (!canonical) return std::unexpected(canonical.error());
  // The hash covers template, revision, recipient, variables and key. The mailbox is matched by
  // the query below, and the requester is compared on its own.
  job.RequestHash = digest(*canonical);
  if (auto st = StoreUnavailable(Mail); !st) return std::unexpected(st.error());

  auto tx = Mail->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // A repeat is answered before anything else is looked at: the client
  // learns what became of its first request even once sending stopped.
  auto existing = tx->QueryRow(
      fmt::format("SELECT {} FROM mail_outbox WHERE mailbox_id = ? AND idempotency_key = ?",
                  kJobColumns),
      mailbox, job.Key);
  // A match returns the stored job with its present status, for example "sent", and adds no row or
  // event. The same key with another recipient, or from another requester, is refused.
  if (auto found = scanJob(existing); found) {
    if (found->RequestHash == job.RequestHash && found->Requester == requester) return found;
    return core::Fail(Refusal("idempotency key already used for a different request"));
  } else if (!IsNoRows(found.error())) {
    // Only a missing row means that the key is new. Any other failure must end here, or a job that
    // exists but could not be read would be inserted a second time.
    return std::unexpected(found.error());
  }

  if (!Ready()) return core::Fail(Refusal("verified SMTP relay is not configured"));
  // Takes the snapshot that policy compares now and again before the send, so it has to be filled
  // in before policy is called.
  if (auto st = tx->QueryRow("SELECT m.mail_domain_id, d.user_id, m.revision, m.email "
                             "FROM mailboxes m JOIN mail_domains d ON d.id = m.mail_domain_id "
                             "WHERE m.id = ?",
                             mailbox)
                    .Scan(job.DomainID, job.OwnerID, job.MailboxRevision, job.Sender);
      !st) {
    return std::unexpected(st.error());
  }
  auto rendered = policy(ctx, *tx, job);
  if (!rendered) return std::unexpected(rendered.error());

  const int64_t now = clock->Now().unix_sec;
  int64_t pending = 0, recent = 0;
  // Each comparison yields 0 or 1, so SUM counts the matching rows; over no rows it is NULL, hence
  // COALESCE. The hourly count includes jobs of every status, cancelled ones too. A job created
  // exactly 3600 seconds ago no longer counts.
  if (auto st =
          tx->QueryRow("SELECT COALESCE(SUM(status IN ('queued', 'dispatching')), 0), "
                       "COALESCE(SUM(created_at > ?), 0) FROM mail_outbox WHERE domain_id = ?",
                       now - kHour, job.DomainID)
              .Scan(pending, recent);
      !st) {
    return std::unexpected(st.error());
  }
  // The new job is not yet in the counts: with 99 pending and 59 recent it is accepted as the
  // 100th and 60th, and the next one is refused.
  if (pending >= kMaxPending || recent >= kMaxPerHour) {
    return core::Fail(Refusal("site send limit reached (100 queued, 60 requests per hour)"));
  }

  job.ContentHash = digest(ContentBytes(rendered->Subject, rendered->Body));
  auto variables = EncodeVariables(job.Variables);
  if (!variables) return std::unexpected(variables.error());
  job.Status = "queued";
  job.CreatedAt = job.UpdatedAt = now;
  auto r = tx->Exec(
      "INSERT INTO mail_outbox(domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
      "template_id, template_revision, requester, recipient, variables, content_hash, "
      "request_hash, idempotency_key, status, detail, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', '', ?, ?)",
      job.DomainID, job.MailboxID, job.OwnerID, job.MailboxRevision, job.Sender, job.TemplateID,
      job.TemplateRevision, job.Requester, job.Recipient, *variables, job.ContentHash,
      job.RequestHash, job.Key, now, now);
  if (!r) return std::unexpected(r.error());
  job.ID = r->last_insert_id;
  // Written in the same transaction as the row, so a queued job and its event are committed
  // together.
  if (auto st = audit(*tx, job.DomainID, requester, job.ID, "send.queued", "approved template");
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return job;
}

// Moves a job to "queued" on retry or "cancelled" on cancel, and records the event with the
// change. The domain is part of the lookup, so an id from another domain gives the no-rows error.
core::Status Service::JobAction(const core::Context& ctx, int64_t domain, int64_t actor, int64_t id,
                                std::string_view action) {
  std::lock_guard lock(mu_);
  if (auto st = StoreUnavailable(Mail); !st) return st;
  auto tx = Mail->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto row = tx->QueryRow(
      fmt::format("SELECT {} FROM mail_outbox WHERE id = ? AND domain_id = ?", kJobColumns), id,
      domain);
  auto job = scanJob(row);
  if (!job) return std::unexpected(job.error());

  const int64_t now = clock->Now().unix_sec;
  std::string_view next;
  if (action == "retry") {
    // An "uncertain" job may already have been accepted by the relay, so sending it again could
    // deliver the message twice. A "blocked" job can be cancelled but not retried.
    if (job->Status != "failed") {
      return core::Fail(Refusal("only definitely failed jobs can be retried"));
    }
    if (!Ready()) return core::Fail(Refusal(kRelayUnavailable));
    if (auto rendered = policy(ctx, *tx, *job); !rendered) {
      return std::unexpected(rendered.error());
    }
    int64_t retries = 0;
    // Counts the events that the audit call below writes as "send." plus the action. Renaming the
    // action on one side only would leave this limit without effect.
    if (auto st = tx->QueryRow("SELECT count(*) FROM mail_control_events WHERE domain_id = ? "
                               "AND action = 'send.retry' AND created_at > ?",
                               domain, now - kHour)
                      .Scan(retries);
        !st) {
      return st;
    }
    if (retries >= kMaxRetriesPerHour) return core::Fail(Refusal("retry limit reached"));
    next = "queued";
  } else if (action == "cancel" &&
             (job->Status == "queued" || job->Status == "failed" || job->Status == "blocked")) {
    next = "cancelled";
  } else {
    return core::Fail(Refusal("job cannot be cancelled"));
  }

  // Clears the reason of the earlier failure. created_at stays, so a retried job is pending again
  // but is not counted as a new request; retries have their own hourly limit.
  if (auto r =
          tx->Exec("UPDATE mail_outbox SET status = ?, detail = '', updated_at = ? WHERE id = ?",
                   next, now, job->ID);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto st = audit(*tx, domain, actor, job->ID, fmt::format("send.{}", action), ""); !st) {
    return st;
  }
  return tx->Commit();
}

// Handles at most one job in three steps: claim it in a transaction, check and send it with no
// transaction open, then record the outcome through finish. An empty queue is success. A relay
// that refuses the message is also no error here, since the outcome goes into the job.
core::Status Service::Dispatch(const core::Context& ctx) {
  // Held through the whole exchange: at most one message is in flight, and
  // no template or setting changes under a job being checked and sent.
  std::lock_guard lock(mu_);
  if (auto st = StoreUnavailable(Mail); !st) return st;
  Job job;
  {
    auto tx = Mail->Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // Lowest id first. A retried job keeps its id and so goes ahead of jobs queued after it.
    auto row =
        tx->QueryRow(fmt::format("SELECT {} FROM mail_outbox WHERE status = 'queued' "
                                 "ORDER BY id LIMIT 1",
                                 kJobColumns));
    auto next = scanJob(row);
    if (!next) return IsNoRows(next.error()) ? core::Ok() : std::unexpected(next.error());
    job = std::move(*next);
    auto r = tx->Exec(
        "UPDATE mail_outbox SET status = 'dispatching', updated_at = ? "
        "WHERE id = ? AND status = 'queued'",
        clock->Now().unix_sec, job.ID);
    if (!r) return std::unexpected(r.error());
    // The row stopped being "queued" before this update, so nothing was claimed and nothing may be
    // sent.
    if (r->rows_affected == 0) return core::Ok();
    // Actor 0 stands for the worker in the events, here and in finish.
    if (auto st = audit(*tx, job.DomainID, 0, job.ID, "send.dispatching", "policy revalidation");
        !st) {
      return st;
    }
    // Committed before anything is sent: a crash from here on leaves the
    // job "dispatching", which the next start marks uncertain rather than
    // sending it again.
    if (auto st = tx->Commit(); !st) return st;
    job.Status = "dispatching";
  }

  // Time may have passed since enqueue, so everything is checked again on the present state. A
  // refusal or rendering error ends the job as "blocked" before the relay is contacted.
  auto rendered = policy(ctx, *Mail, job);
  if (!rendered) return finish(ctx, "blocked", rendered.error().message(), job);
  // Nothing has been sent, so "failed" is correct and leaves the job open to a retry.
  if (!Ready()) return finish(ctx, "failed", kRelayUnavailable, job);

  const core::Context send_ctx = ctx.WithTimeout(kSendTimeout);
  const core::Status sent = Transport->Send(send_ctx, Envelope{.ID = job.ID,
                                                               .From = job.Sender,
                                                               .To = job.Recipient,
                                                               .Subject = rendered->Subject,
                                                               .Body = rendered->Body});
  send_ctx.Cancel();
  // The relay's own text may carry its names and replies; only the outcome
  // is stored.
  std::string_view status = "sent";
  std::string_view detail = "accepted by SMTP relay; final delivery unconfirmed";
  // Tested before the plain failure because JobAction allows a retry of "failed". A lost answer
  // must not be recorded as a rejection.
  if (!sent && IsUncertain(sent.error())) {
    status = "uncertain";
    detail = "relay acceptance unknown; inspect relay logs before sending again";
  } else if (!sent) {
    status = "failed";
    detail = "relay rejected message before acceptance";
  }
  // A context of its own: a Stop during the send still records its outcome.
  const core::Context finish_ctx = core::Context::Background().WithTimeout(kFinishTimeout);
  core::Status st = finish(finish_ctx, status, detail, job);
  finish_ctx.Cancel();
  return st;
}

// Moves a dispatching job to its outcome and writes the matching event, such as "send.sent", in
// one transaction. The status condition keeps it from overwriting a job that has already left
// "dispatching".
core::Status Service::finish(const core::Context& ctx, std::string_view status,
                             std::string_view detail, const Job& job) {
  auto tx = Mail->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto r = tx->Exec(
      "UPDATE mail_outbox SET status = ?, detail = ?, updated_at = ? "
      "WHERE id = ? AND status = 'dispatching'",
      status, detail, clock->Now().unix_sec, job.ID);
  if (!r) return std::unexpected(r.error());
  // An event only for a change that happened.
  if (r->rows_affected == 0) return core::Ok();
  if (auto st = audit(*tx, job.DomainID, 0, job.ID, fmt::format("send.{}", status), detail); !st) {
    return st;
  }
  return tx->Commit();
}

}  // namespace yolvanex::mailcontrol
