/*
 * Blocks SIGPIPE for the thread on construction and, on destruction, consumes one that became
 * pending in between before putting the old mask back.
 */
#include "exec/held_sigpipe.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace yolvanex::exec {

namespace {

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

HeldSigpipe::HeldSigpipe() {
  sigemptyset(&pipe_signal_);
  sigaddset(&pipe_signal_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
  was_pending_ = SigpipePending();
}

HeldSigpipe::~HeldSigpipe() {
  const int err = errno;
  // A SIGPIPE already pending before the hold is not ours, so it stays pending.
  if (!was_pending_ && SigpipePending()) {
    timespec zero{};
    ::sigtimedwait(&pipe_signal_, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = err;
}

}  // namespace yolvanex::exec
