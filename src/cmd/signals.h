#pragma once

// SIGINT and SIGTERM for the daemon. They are taken by one thread of their
// own, so that no worker thread is ever interrupted by them. Until the
// daemon subscribes, a signal ends the process just as it would without
// this (start-up can always be interrupted); afterwards the first signal is
// handed to Wait and later ones are dropped.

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

}  // namespace yolvanex::cmd
