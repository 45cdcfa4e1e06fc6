#pragma once

// The email-control service: per mail domain the reviewed message templates,
// the on/off and pause switches, the send queue of the mailbox reader with
// its one worker task (which dispatches at most one queued job every 2 s,
// refreshes the mailbox snapshots through `Monitor` at most every 30 s and
// writes a heartbeat row after each cycle), and an event log in which every
// change writes one row in its own transaction.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "mailcontrol/job.h"
#include "mailcontrol/rules.h"
#include "mailcontrol/template.h"
#include "mailcontrol/transport.h"

namespace yolvanex::mailcontrol {

class Service {
 public:
  db::DB* Mail = nullptr;
  db::DB* Web = nullptr;
  std::shared_ptr<::yolvanex::mailcontrol::Transport> Transport;
  // Refreshes the mailbox snapshots; its failure only marks the heartbeat.
  std::function<core::Status(const core::Context&)> Monitor;
  const core::Clock* clock = &core::SystemClock();

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { Stop(); }

  // Recover, then starts the worker as a child of `ctx`. Recover's error is
  // returned unchanged and then nothing is started.
  core::Status Start(const core::Context& ctx);
  // Cancels the worker and waits for it to end; nothing when never started.
  void Stop();

  // Marks jobs a previous process left "dispatching" as "uncertain": their
  // message may or may not have reached the relay, so they are never sent
  // again on their own.
  core::Status Recover(const core::Context& ctx);
  // Takes the oldest queued job of all domains, checks it against the
  // current state, hands it to the transport and records the outcome.
  // Processes at most one job; an error only when the store fails.
  core::Status Dispatch(const core::Context& ctx);

  // Queues one message of `mailbox` for `requester`, or returns the job a
  // repeat of the same request (same key, fields and requester) made
  // earlier, as it now stands, without writing anything.
  core::Result<Job> Enqueue(const core::Context& ctx, int64_t mailbox, int64_t requester,
                            const SendRequest& request);
  // An administrator's "cancel" (of a queued, failed or blocked job) or
  // "retry" (of a failed one, queued again under its id and content hash).
  core::Status JobAction(const core::Context& ctx, int64_t domain, int64_t actor, int64_t id,
                         std::string_view action);

  // Whether a transport is present and ready to hand messages over.
  bool Ready() const;

  // Up to 200 templates of the mail domain written under its current owner,
  // newest first; an empty list when there are none. Takes no lock.
  core::Result<std::vector<Template>> Templates(const core::Context& ctx, int64_t domain);
  // Stores a new template (ID 0; its revision is ignored) or an edit of the
  // template at the given revision, as a draft that needs review again, and
  // returns it as it now stands.
  core::Result<Template> SaveTemplate(const core::Context& ctx, int64_t domain, int64_t owner,
                                      int64_t actor, const Template& t);
  // Moves a template through review: "pending" (anyone, from draft,
  // rejected or revoked); "approved" or "rejected" (administrators, from
  // pending); "revoked" (administrators, from approved).
  core::Status Transition(const core::Context& ctx, int64_t domain, int64_t owner, int64_t actor,
                          int64_t id, int64_t revision, bool admin, std::string_view action,
                          std::string_view note);
  // Sets the domain's sending switches, creating its row when missing.
  core::Status Settings(const core::Context& ctx, int64_t domain, int64_t actor, bool enabled,
                        bool paused);

 private:
  // Adds one event row inside the caller's transaction; the domain's owner
  // is read in the same statement (0 once the domain is gone).
  core::Status audit(db::Tx& tx, int64_t domain, int64_t actor, int64_t target,
                     std::string_view action, std::string_view detail);

  // The send policy: the job's message rendered from the current template
  // when mailbox, domain switches, website, template, addresses and
  // content still allow it, else the refusal. `source` is the caller's
  // open transaction or the Mail store.
  template <typename Source>
  core::Result<Rendered> policy(const core::Context& ctx, Source& source, const Job& job);
  // Records the end of a dispatch, when the job is still "dispatching".
  core::Status finish(const core::Context& ctx, std::string_view status, std::string_view detail,
                      const Job& job);

  void Work(core::Context ctx);
  void WriteHeartbeat(std::string_view detail);

  std::mutex mu_;                        // serialises every change of the service
  std::optional<core::Context> cancel_;  // the worker's context, while started
  std::optional<core::Context> done_;    // closed by the worker as it ends
  std::thread worker_;
};

}  // namespace yolvanex::mailcontrol
