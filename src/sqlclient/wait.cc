/*
 * Blocks in poll on a caller's socket and on an eventfd that a hook on the context writes to, so
 * cancellation wakes the wait. The constructor ties the two together, Wait loops until the socket,
 * the context or a time limit ends it, and Err then gives the reason.
 */
#include "sqlclient/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace yolvanex::sqlclient {

DoneSignal::DoneSignal(const core::Context& ctx) : ctx_(ctx) {
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = event_fd_;
  if (fd >= 0) {
    hook_ = ctx_.AfterDone([fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
}

DoneSignal::~DoneSignal() {
  if (event_fd_ >= 0) {
    // The hook goes first: run after the close, it would write to a descriptor number that may
    // already belong to something else.
    ctx_.RemoveAfterDone(hook_);
    ::close(event_fd_);
  }
}

core::Error DoneSignal::Err() const {
  auto st = ctx_.Err();
  return st ? core::DeadlineExceededError() : st.error();
}

WaitOutcome DoneSignal::Wait(int fd, short events, std::optional<std::chrono::milliseconds> timeout,
                             short* revents) {
  using Clock = core::Context::Clock;
  std::optional<Clock::time_point> until = ctx_.Deadline();
  bool own_limit_first = false;
  if (timeout) {
    auto own = Clock::now() + *timeout;
    // The nearer limit decides the outcome: a 5 s timeout with 2 s left on the context ends as
    // kDone.
    if (!until || own < *until) {
      until = own;
      own_limit_first = true;
    }
  }
  for (;;) {
    if (ctx_.Done()) return WaitOutcome::kDone;
    int wait_ms = -1;
    if (until) {
      // Rounding up keeps a remainder of 0.3 ms from becoming a zero wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return own_limit_first ? WaitOutcome::kTimeout : WaitOutcome::kDone;
      wait_ms = static_cast<int>(left);
    }
    // Without an eventfd, slices keep the cancellation noticed soon.
    if (event_fd_ < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
    pollfd fds[2] = {{fd, events, 0}, {event_fd_, POLLIN, 0}};
    int n = ::poll(fds, event_fd_ >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // let the engine's next call report the socket's fault
      if (revents != nullptr) *revents = events;
      return WaitOutcome::kReady;
    }
    if (event_fd_ >= 0 && (fds[1].revents & POLLIN)) return WaitOutcome::kDone;
    if (fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return WaitOutcome::kReady;
    }
  }
}

}  // namespace yolvanex::sqlclient
