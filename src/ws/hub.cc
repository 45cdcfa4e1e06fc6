/*
 * Runs one event loop that takes clients and messages from queues filled by other threads and
 * offers each message to the clients it is for. Broadcasts are encoded on the caller's thread and
 * wait while the queue is full; Register and Unregister wait until the loop has taken the client.
 * A second thread puts the start-up lines into the same message queue. Separate mutexes guard the
 * queues, the client set and the lines due, and none of them is taken while another is held. The
 * stop flag is never cleared, so a stopped hub cannot run again.
 */
#include "ws/hub.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/gotime.h"
#include "ws/stdlog.h"

namespace yolvanex::ws {
namespace {

// The lines every new connection is shown, in order. The listening address
// is fixed text: it names 8090 whatever port the daemon uses.
constexpr std::array<std::string_view, 8> kStartupLines = {
    "[INFO] Panel startup sequence initiated", "[INFO] System database connection: OK",
    "[INFO] Web database connection: OK",      "[INFO] Database manager connection: OK",
    "[INFO] Mail database connection: OK",     "[INFO] DNS database connection: OK",
    "[INFO] Listening on 0.0.0.0:8090",        "[INFO] WebSocket hub: ready",
};

// {"data":…,"type":…} in that order, through the system's JSON encoder.
core::Result<std::string> EncodeMessage(std::string_view type, core::Json data) {
  core::Json message = core::Json::object();
  message["data"] = std::move(data);
  message["type"] = type;
  return core::EncodeJSON(message);
}

}  // namespace

Hub::Hub() : Hub(HubOptions{}) {}

Hub::Hub(HubOptions options) : options_(options) {
  // Started in the body, when the mutexes and maps the thread uses have been initialised.
  line_sender_ = std::thread([this] { RunLineSender(); });
}

Hub::~Hub() {
  // Stop has to come before the join below: the line sender may be waiting in Enqueue for room,
  // and only Stop releases it when no loop runs.
  Stop();
  {
    std::unique_lock lock(queues_mu_);
    run_done_cv_.wait(lock, [&] { return !running_; });
  }
  {
    std::lock_guard lock(lines_mu_);
    lines_stopped_ = true;
  }
  lines_cv_.notify_all();
  line_sender_.join();
}

void Hub::Run() {
  {
    std::lock_guard lock(queues_mu_);
    // A second Run beside a running one returns at once, so there is one loop at most.
    if (stopped_ || running_) return;
    running_ = true;
  }
  for (;;) {
    std::shared_ptr<Client> joining, leaving;
    std::optional<Outgoing> message;
    {
      std::unique_lock lock(queues_mu_);
      loop_cv_.wait(lock, [&] {
        return stopped_ || !register_.pending.empty() || !unregister_.pending.empty() ||
               !broadcast_.empty();
      });
      if (stopped_) break;
      // Clients go before messages: if a registration and a broadcast are both waiting, the client
      // is in the set before the message is delivered.
      if (!register_.pending.empty()) {
        joining = std::move(register_.pending.front());
        register_.pending.pop_front();
        ++register_.taken;
      } else if (!unregister_.pending.empty()) {
        leaving = std::move(unregister_.pending.front());
        unregister_.pending.pop_front();
        ++unregister_.taken;
      } else {
        message = std::move(broadcast_.front());
        broadcast_.pop_front();
      }
    }
    if (message) {
      // One message taken frees one place, so waking one broadcaster is enough.
      space_cv_.notify_one();
      Deliver(*message);
      continue;
    }
    // Senders of both hand-off queues wait here for different tickets, so all are woken. They may
    // return just before the set changes, but the loop finishes that change before it takes a
    // later message.
    taken_cv_.notify_all();
    std::lock_guard lock(mu_);
    if (joining) {
      clients_.insert(std::move(joining));
    } else if (clients_.erase(leaving) > 0) {
      // A client the loop dropped already is not closed a second time.
      leaving->CloseSend();
    }
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& client : clients_) client->CloseSend();
    clients_.clear();
  }
  {
    std::lock_guard lock(queues_mu_);
    running_ = false;
  }
  run_done_cv_.notify_all();
}

void Hub::Deliver(const Outgoing& message) {
  std::lock_guard lock(mu_);
  auto offer = [&](const std::shared_ptr<Client>& client) {
    if (client->TrySend(message.text)) return true;
    // A client that lets kSendCapacity messages pile up is dropped at once;
    // the others are not held up by it.
    client->CloseSend();
    return false;
  };
  // A message for one client is dropped quietly if that client has left the set.
  if (message.only) {
    auto it = clients_.find(message.only);
    if (it != clients_.end() && !offer(*it)) clients_.erase(it);
    return;
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (message.administrators_only && !(*it)->administrator()) {
      ++it;
      continue;
    }
    // erase returns the next element, so the walk goes on correctly past a dropped client.
    it = offer(*it) ? std::next(it) : clients_.erase(it);
  }
}

void Hub::Stop() {
  {
    std::lock_guard lock(queues_mu_);
    stopped_ = true;
    // Callers whose clients are discarded here find their ticket not taken and return false.
    register_.pending.clear();
    unregister_.pending.clear();
    broadcast_.clear();
  }
  loop_cv_.notify_all();
  taken_cv_.notify_all();
  space_cv_.notify_all();
  {
    std::lock_guard lock(lines_mu_);
    lines_.clear();
  }
}

bool Hub::Enqueue(Outgoing message) {
  {
    std::unique_lock lock(queues_mu_);
    space_cv_.wait(lock, [&] { return stopped_ || broadcast_.size() < kBroadcastCapacity; });
    if (stopped_) return false;
    broadcast_.push_back(std::move(message));
  }
  loop_cv_.notify_one();
  return true;
}

bool Hub::HandOver(HandOff& queue, std::shared_ptr<Client> client) {
  std::unique_lock lock(queues_mu_);
  if (stopped_) return false;
  queue.pending.push_back(std::move(client));
  // Tickets are taken in order. With 4 sent and 3 taken, a new caller gets ticket 5 and waits
  // until the loop has taken two more.
  uint64_t ticket = ++queue.sent;
  loop_cv_.notify_one();
  taken_cv_.wait(lock, [&] { return stopped_ || queue.taken >= ticket; });
  // A client taken just before Stop still counts as handed over, so the ticket decides and not
  // stopped_.
  return queue.taken >= ticket;
}

bool Hub::Register(std::shared_ptr<Client> client) {
  return HandOver(register_, std::move(client));
}

bool Hub::Unregister(std::shared_ptr<Client> client) {
  return HandOver(unregister_, std::move(client));
}

void Hub::Broadcast(std::string_view type, core::Json data) {
  EncodeAndEnqueue(type, std::move(data), false);
}

void Hub::BroadcastToAdministrators(std::string_view type, core::Json data) {
  EncodeAndEnqueue(type, std::move(data), true);
}

void Hub::EncodeAndEnqueue(std::string_view type, core::Json data, bool administrators_only) {
  auto text = EncodeMessage(type, std::move(data));
  if (!text) {
    PrintLogLine(fmt::format("ws broadcast marshal: {}", text.error()));
    return;
  }
  // The text is encoded once and shared by pointer, so it is not copied for each client.
  Enqueue(Outgoing{std::make_shared<const std::string>(std::move(*text)), nullptr,
                   administrators_only});
}

void Hub::simulateClientLogs(std::shared_ptr<Client> client) {
  auto due = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(lines_mu_);
    if (lines_stopped_) return;
    // LineDue holds a weak pointer, so a line still waiting does not keep a closed connection's
    // client alive.
    lines_.emplace(due + options_.log_interval, LineDue{client, 0});
  }
  lines_cv_.notify_all();
}

// One thread sends the start-up lines of every connection, so that a burst
// of connections does not cost a thread each.
void Hub::RunLineSender() {
  std::unique_lock lock(lines_mu_);
  for (;;) {
    if (lines_stopped_) return;
    if (lines_.empty()) {
      lines_cv_.wait(lock);
      continue;
    }
    auto first = lines_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // The loop looks at the map again after each wake-up, so an earlier line added meanwhile, or
      // a spurious wake-up, is handled.
      lines_cv_.wait_until(lock, first->first);
      continue;
    }
    LineDue due = std::move(first->second);
    lines_.erase(first);
    auto client = due.client.lock();
    if (!client || client->send_closed()) continue;
    // Enqueue may wait for room, and holding lines_mu_ meanwhile would block simulateClientLogs.
    lock.unlock();
    core::Json data = core::Json::object();
    data["message"] = kStartupLines[due.line];
    data["time"] = core::FormatRFC3339Local(options_.clock->Now(), 0);
    auto text = EncodeMessage("log", std::move(data));
    // The next line is due log_interval after this one went out, as the
    // sender waits before each line.
    bool queued = text && Enqueue(Outgoing{std::make_shared<const std::string>(*text), client});
    lock.lock();
    // After the line at index 7, 8 < 8 is false and the sequence ends. It also ends early if a
    // line could not be encoded or queued.
    if (queued && due.line + 1 < kStartupLines.size() && !lines_stopped_) {
      lines_.emplace(std::chrono::steady_clock::now() + options_.log_interval,
                     LineDue{client, due.line + 1});
    }
  }
}

}  // namespace yolvanex::ws
