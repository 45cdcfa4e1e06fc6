#include "watchdog/event_ring.h"

namespace yolvanex::watchdog {

namespace {

// Check names such as "sqlite.quick_check.database" and the messages of most
// findings fit; with the closing NUL each room fills one of the allocator's
// 32 and 128 byte blocks. A longer text grows its slot once, and the slot
// keeps the room for the events that take it later.
constexpr size_t kCheckRoom = 31;
constexpr size_t kMessageRoom = 127;

}  // namespace

EventRing::EventRing(size_t capacity) : slots_(capacity) {
  for (Event& slot : slots_) {
    slot.check.reserve(kCheckRoom);
    slot.message.reserve(kMessageRoom);
  }
}

void EventRing::PushFront(const Event& event) {
  if (slots_.empty()) return;
  front_ = front_ == 0 ? slots_.size() - 1 : front_ - 1;
  slots_[front_] = event;
  if (size_ < slots_.size()) ++size_;
}

std::vector<Event> EventRing::Newest() const {
  std::vector<Event> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(slots_[(front_ + i) % slots_.size()]);
  return out;
}

}  // namespace yolvanex::watchdog
