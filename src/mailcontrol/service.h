#pragma once

// The email-control service: the send queue of the mailbox reader and its
// one worker task, which dispatches at most one queued job every 2 s,
// refreshes the mailbox snapshots through `Monitor` at most every 30 s and
// writes a heartbeat row after each cycle.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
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
  // Processes at most one queued job; an error only when the store fails.
  core::Status Dispatch(const core::Context& ctx);

 private:
  void Work(core::Context ctx);
  void WriteHeartbeat(std::string_view detail);

  std::mutex mu_;                        // serialises the queue's operations
  std::optional<core::Context> cancel_;  // the worker's context, while started
  std::optional<core::Context> done_;    // closed by the worker as it ends
  std::thread worker_;
};

}  // namespace yolvanex::mailcontrol
