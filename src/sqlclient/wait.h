#pragma once

// Waiting on an engine's socket while a context may end the wait.

#include <chrono>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::sqlclient {

enum class WaitOutcome { kReady, kTimeout, kDone };

// Watches one context: its descriptor becomes readable once the context is
// done, so that a poll on a socket wakes at once on cancellation.
class DoneSignal {
 public:
  explicit DoneSignal(const core::Context& ctx);
  ~DoneSignal();
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Waits until `fd` is ready for `events` (POLLIN/POLLOUT), `timeout` passes
  // (none: no limit of its own) or the context is done, whichever is first.
  // `revents`, when given, receives what the socket became ready for.
  WaitOutcome Wait(int fd, short events, std::optional<std::chrono::milliseconds> timeout,
                   short* revents = nullptr);

  // The context's error; a deadline that passed before its timer fired
  // counts as exceeded.
  core::Error Err() const;

 private:
  const core::Context& ctx_;
  int event_fd_ = -1;
  uint64_t hook_ = 0;
};

}  // namespace yolvanex::sqlclient
