#pragma once

// The watchdog's last events, newest first, in storage taken once: the
// daemon's memory must not grow with the events of each cycle until the
// ring is full, nor be spread over the pages of each cycle's passing work
// by events that stay for hours. Not synchronised: the watchdog's lock
// guards it.

#include <cstddef>
#include <vector>

#include "watchdog/status.h"

namespace yolvanex::watchdog {

class EventRing {
 public:
  // Room for `capacity` events, their texts of usual lengths included.
  explicit EventRing(size_t capacity);

  // Puts `event` in front; once full, the oldest goes. Its texts are copied
  // into those of the slot it takes, which keep their room.
  void PushFront(const Event& event);

  size_t size() const { return size_; }
  size_t capacity() const { return slots_.size(); }
  // The events, newest first.
  std::vector<Event> Newest() const;

 private:
  std::vector<Event> slots_;
  size_t front_ = 0;  // the newest event's slot, when size_ > 0
  size_t size_ = 0;
};

}  // namespace yolvanex::watchdog
