#pragma once

// Deadline and cancellation shared by a parent and its children, as Go's
// context.Context: cancelling a parent cancels every child; a child's
// deadline is never later than its parent's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace yolvanex::core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  // Children. Cancel() on a child never affects its parent.
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Cancels this context and its children ("context canceled"). Idempotent;
  // a no-op on Background().
  void Cancel() const;

  bool Done() const;
  // Ok while running; "context canceled" (kCanceled) or "context deadline
  // exceeded" (kDeadlineExceeded) once done.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done; WaitFor returns true when done within `timeout`.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;

  // Runs `fn` once when the context is done (at once when it already is),
  // on the thread that cancels it. The returned id removes it again.
  uint64_t AfterDone(std::function<void()> fn) const;
  void RemoveAfterDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

Error CanceledError();
Error DeadlineExceededError();

}  // namespace yolvanex::core
