/*
 * A bounded queue under one mutex: TakeNext notes that the writer found it empty, and the next
 * TrySend or CloseSend takes that note back and wakes the writer once.
 */
#include "ws/client.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace yolvanex::ws {

Client::Client(std::function<void()> wake, bool administrator)
    : administrator_(administrator), wake_(std::move(wake)) {}

bool Client::TrySend(Message message) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || send_.size() >= kSendCapacity) return false;
    send_.push_back(std::move(message));
    wake = std::exchange(writer_waiting_, false);
  }
  // Called with the lock released, since the wake function may call TakeNext at once, which locks
  // the same mutex.
  if (wake && wake_) wake_();
  return true;
}

void Client::CloseSend() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      std::fputs("ws: close of a closed client queue\n", stderr);
      std::abort();
    }
    closed_ = true;
    wake = std::exchange(writer_waiting_, false);
  }
  if (wake && wake_) wake_();
}

bool Client::send_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Client::Next Client::TakeNext(Message* out) {
  std::lock_guard lock(mu_);
  if (!send_.empty()) {
    *out = std::move(send_.front());
    send_.pop_front();
    return Next::kMessage;
  }
  // Looked at only when the queue is empty, so messages accepted before the close are still
  // delivered.
  if (closed_) return Next::kClosed;
  writer_waiting_ = true;
  return Next::kWait;
}

}  // namespace yolvanex::ws
