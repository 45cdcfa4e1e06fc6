#pragma once

// The count of background tasks that still write to the stores, which the
// daemon's shut-down releases and waits for before it closes them.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace yolvanex::handlers {

// The tasks that may still write to the stores (installer supervisors and
// their time limits' actions, certificate jobs). Released once, at shut-down: no new task may
// enter, and the ones inside are waited for (they see released() and stop writing).
class storeUsers {
 public:
  // False once released: the caller must not touch the stores.
  bool Enter();
  void Leave();
  // Done once the stores are being let go.
  const core::Context& released() const { return released_; }
  // Releases and waits for every task inside, at most `limit`; true when
  // none is left.
  bool ReleaseAndWait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  core::Context released_ = core::Context::Background().WithCancel();
};

}  // namespace yolvanex::handlers
