#pragma once

// SIGPIPE held back for the calling thread while it writes to a pipe or a
// socket whose reader may be gone (OpenSSL writes with plain write(2), so
// MSG_NOSIGNAL cannot be asked for). A SIGPIPE the write raised is taken
// back before the mask is restored: the write fails with EPIPE instead of
// ending the process. errno is kept as the write left it.

#include <signal.h>

namespace yolvanex::exec {

class HeldSigpipe {
 public:
  HeldSigpipe();
  ~HeldSigpipe();
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

 private:
  sigset_t pipe_signal_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace yolvanex::exec
