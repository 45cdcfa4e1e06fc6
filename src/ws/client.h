#pragma once

// One browser connected at /ws as the hub sees it: its own queue of encoded
// messages, filled by the hub's event loop and drained by the connection's
// writer. The queue never blocks the loop: a full queue refuses the message.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace yolvanex::ws {

// One encoded message, shared by every client it goes to.
using Message = std::shared_ptr<const std::string>;

class Client {
 public:
  static constexpr size_t kSendCapacity = 256;

  // `wake` is called, without the queue's lock held, when the writer found
  // the queue empty and a message arrives or the queue is closed.
  // `administrator` is the role of the session that opened the connection:
  // messages for administrators reach only such clients.
  explicit Client(std::function<void()> wake = {}, bool administrator = false);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The event loop's side. TrySend never waits: false when kSendCapacity
  // messages are pending. Closing a queue twice is a fault of the caller
  // and ends the process, since it means two owners dropped one client.
  bool TrySend(Message message);
  void CloseSend();
  bool send_closed() const;

  // The writer's side: the next message in order; kWait when none is
  // pending (the writer is woken later); kClosed once the queue is closed
  // and drained.
  enum class Next { kMessage, kWait, kClosed };
  Next TakeNext(Message* out);

  bool administrator() const { return administrator_; }

 private:
  const bool administrator_;
  mutable std::mutex mu_;
  std::deque<Message> send_;
  bool closed_ = false;
  bool writer_waiting_ = false;
  std::function<void()> wake_;
};

}  // namespace yolvanex::ws
