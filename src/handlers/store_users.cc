/*
 * Admits and counts store tasks under one mutex, then refuses new ones and waits for the count to
 * reach zero.
 */
#include "handlers/store_users.h"

namespace yolvanex::handlers {

bool storeUsers::Enter() {
  std::lock_guard lock(mu_);
  if (released_.Done()) return false;
  ++inside_;
  return true;
}

void storeUsers::Leave() {
  std::lock_guard lock(mu_);
  --inside_;
  cv_.notify_all();
}

bool storeUsers::ReleaseAndWait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Cancelled under mu_, so no Enter can slip in between the release and the wait.
  released_.Cancel();
  return cv_.wait_for(lock, limit, [&] { return inside_ == 0; });
}

}  // namespace yolvanex::handlers
