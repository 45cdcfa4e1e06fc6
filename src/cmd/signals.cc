#include "cmd/signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace yolvanex::cmd {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  int pending = 0;  // a queue of one signal
};

State& Shared() {
  static State* state = new State;  // lives until the process ends
  return *state;
}

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void Take(sigset_t set) {
  State& s = Shared();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(s.mu);
    if (!s.subscribed) {
      // Nobody listens yet: die of the signal as an unprepared process does.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
    }
    if (s.pending == 0) {
      s.pending = sig;
      s.cv.notify_all();
    }
  }
}

}  // namespace

ShutdownSignals& ShutdownSignals::Install() {
  static ShutdownSignals* signals = [] {
    sigset_t set = ShutdownSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Take, set).detach();
    return new ShutdownSignals;
  }();
  return *signals;
}

void ShutdownSignals::Subscribe() {
  std::lock_guard lock(Shared().mu);
  Shared().subscribed = true;
}

int ShutdownSignals::Wait() {
  State& s = Shared();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.pending != 0; });
  return s.pending;
}

core::Context ContextCancelledBySignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread([set, ctx] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx.Cancel();
    }
  }).detach();
  return ctx;
}

}  // namespace yolvanex::cmd
