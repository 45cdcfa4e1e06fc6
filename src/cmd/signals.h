#pragma once

// Stop signals for the daemon and for the installation worker. For the
// daemon, SIGINT and SIGTERM. They are taken by one thread of their
// own, so that no worker thread is ever interrupted by them. Until the
// daemon subscribes, a signal ends the process just as it would without
// this (start-up can always be interrupted); afterwards the first signal is
// handed to Wait and later ones are dropped.

#include "core/context.h"

namespace yolvanex::cmd {

class ShutdownSignals {
 public:
  // Blocks both signals in the calling thread, and so in every thread it
  // starts afterwards: call it before any other thread exists.
  static ShutdownSignals& Install();

  void Subscribe();
  // The first signal received after Subscribe.
  int Wait();

 private:
  ShutdownSignals() = default;
};

// The installation worker's context: cancelled by the first SIGINT, SIGTERM
// or SIGQUIT, which a thread of its own takes (later ones are dropped), so
// the worker never dies of them and can let its step stop its commands.
// Blocks the three signals in the calling thread, and so in every thread it
// starts afterwards: call it before any other thread exists.
core::Context ContextCancelledBySignals();

}  // namespace yolvanex::cmd
