#pragma once

// The daemon's one broadcast channel to browsers: every message given to
// Broadcast goes, as one JSON text frame, to every client connected at /ws;
// one given to BroadcastToAdministrators only to those whose session was an
// administrator's when they connected.
// Only the event loop (Run) touches the client set, and it never waits on a
// client: a client whose queue is full is dropped instead.
//
// Lifetime: a client's connection lives on the HTTP server's I/O threads, so
// the hub must be stopped (or destroyed) before the server that accepted its
// connections is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/clock.h"
#include "core/json.h"
#include "http/handler.h"
#include "ws/client.h"

namespace yolvanex::ws {

struct HubOptions {
  // The pause before each of the start-up lines a new connection gets.
  std::chrono::milliseconds log_interval = std::chrono::seconds(1);
  // How long one frame may take to be written before the connection is
  // closed.
  std::chrono::milliseconds write_wait = std::chrono::seconds(10);
  // The largest message a client may send; clients have nothing to say, so
  // a larger one closes the connection.
  size_t max_message_bytes = 4096;
  // The clock of the start-up lines' times.
  const core::Clock* clock = &core::SystemClock();
};

class Hub {
 public:
  static constexpr size_t kBroadcastCapacity = 256;

  Hub();
  explicit Hub(HubOptions options);
  // Stops the hub and waits until Run has returned.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The event loop: registers and unregisters clients and hands each
  // broadcast message to every registered client's queue. Returns only
  // after Stop.
  void Run();
  // Ends Run, closes the queues of the clients still registered and releases
  // every caller waiting on the hub. The daemon never calls it.
  void Stop();

  // Encodes {"data":data,"type":type} and queues it for every client,
  // waiting while kBroadcastCapacity messages wait already. A value that
  // cannot be encoded is dropped with a line on standard error.
  void Broadcast(std::string_view type, core::Json data);
  // The same, for administrators' clients only: what the host's other
  // tenants must not read, such as the watchdog's findings.
  void BroadcastToAdministrators(std::string_view type, core::Json data);

  // The /ws endpoint, mounted behind the session guards: checks the origin
  // once more, upgrades the connection and registers it as a client.
  http::Handler Handler();

  // Sends the fixed start-up lines, one each log_interval, to `client`
  // alone, as "log" messages.
  void simulateClientLogs(std::shared_ptr<Client> client);

  // The hand-offs to the event loop; each waits until the loop has taken the
  // client. False once the hub is stopped.
  bool Register(std::shared_ptr<Client> client);
  bool Unregister(std::shared_ptr<Client> client);

  const HubOptions& options() const { return options_; }

 private:
  // One encoded message; `only`, when set, is the one client it is for.
  struct Outgoing {
    Message text;
    std::shared_ptr<Client> only;
    bool administrators_only = false;
  };
  // One queue of clients handed over without buffering: a sender waits
  // until the loop has taken its ticket.
  struct HandOff {
    std::deque<std::shared_ptr<Client>> pending;
    uint64_t sent = 0;
    uint64_t taken = 0;
  };

  bool Enqueue(Outgoing message);
  void EncodeAndEnqueue(std::string_view type, core::Json data, bool administrators_only);
  bool HandOver(HandOff& queue, std::shared_ptr<Client> client);
  void Deliver(const Outgoing& message);
  void RunLineSender();

  const HubOptions options_;

  // The queues into the loop, guarded by queues_mu_.
  std::mutex queues_mu_;
  std::condition_variable loop_cv_;   // the loop waits for work
  std::condition_variable taken_cv_;  // hand-off senders wait to be taken
  std::condition_variable space_cv_;  // broadcasters wait for room
  std::deque<Outgoing> broadcast_;
  HandOff register_;
  HandOff unregister_;
  bool stopped_ = false;
  bool running_ = false;
  std::condition_variable run_done_cv_;

  // The client set: changed and walked only by the loop, under mu_.
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<Client>> clients_;

  // The start-up lines still to send, by when they are due.
  struct LineDue {
    std::weak_ptr<Client> client;
    size_t line = 0;
  };
  std::mutex lines_mu_;
  std::condition_variable lines_cv_;
  std::multimap<std::chrono::steady_clock::time_point, LineDue> lines_;
  bool lines_stopped_ = false;
  std::thread line_sender_;
};

}  // namespace yolvanex::ws
