#pragma once

// The owned file descriptor and a close-on-exec pipe, for the code that starts
// child processes and talks to them.

#include <fcntl.h>
#include <unistd.h>

#include "core/fd.h"

namespace yolvanex::exec {

using Fd = core::Fd;

// Both ends close on exec: a child gets only what its spawn actions hand it.
struct Pipe {
  Fd read;
  Fd write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
  }
};

}  // namespace yolvanex::exec
