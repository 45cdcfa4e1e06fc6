#include "http/io_loops.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "http/cpu_relax.h"

namespace yolvanex::http::internal {
namespace {

namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// After a burst of work a loop keeps polling for a moment before it sleeps
// in the kernel: a handler's answer posted from another thread then usually
// finds it awake.
constexpr auto kLoopSpin = std::chrono::microseconds(50);
// How often the watch looks at the loops while tasks run (a task is thus
// found out within twice the hold limit), and how many looks finding none
// running it takes before it sleeps until the next task starts: each of
// those wake-ups costs about what a hand-off to a worker did.
constexpr auto kWatchTick = IoLoops::kHoldLimit;
constexpr int kIdleLooksBeforeRest = 20;
// A standby without a loop to take over for this long ends.
constexpr auto kStandbyIdle = std::chrono::seconds(5);
// Tasks one loop keeps waiting; more go to `spill_` at once.
constexpr size_t kMaxWaitingTasks = 16;

}  // namespace

struct IoLoops::Seat {
  IoLoops* owner = nullptr;
  std::unique_ptr<net::io_context> io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::mutex mu;
  // The present runner's; a thread that took the seat over gets a new one.
  uint64_t epoch = 0;
  // The runner serves tasks instead of its loop, since `since`.
  bool task_running = false;
  SteadyClock::time_point since;
  std::deque<IoLoops::Task> tasks;
};

namespace {

// What a thread knows of the loop it runs.
struct ThreadSeat {
  IoLoops::Seat* seat = nullptr;
  uint64_t epoch = 0;
  bool in_task = false;
  size_t queued = 0;  // tasks given since the loop last served its tasks
};

thread_local ThreadSeat this_thread_seat;

}  // namespace

IoLoops::IoLoops(int count, std::function<void(std::string_view)> fault,
                 std::function<void(Task)> spill)
    : fault_(std::move(fault)), spill_(std::move(spill)) {
  for (int i = 0; i < count; ++i) {
    auto seat = std::make_unique<Seat>();
    seat->owner = this;
    seat->io = std::make_unique<net::io_context>(1);
    seats_.push_back(std::move(seat));
  }
}

IoLoops::~IoLoops() { Stop(); }

net::io_context& IoLoops::context(size_t i) { return *seats_[i]->io; }

void IoLoops::Start() {
  if (started_) return;
  started_ = true;
  std::lock_guard lock(mu_);
  for (auto& seat : seats_) {
    seat->guard.emplace(net::make_work_guard(*seat->io));
    seat->epoch = 1;
    Spawn(Orphan{seat.get(), 1});
  }
  Launch([this] { Watch(); });
}

void IoLoops::Stop() {
  if (!started_) return;
  watch_stopping_.store(true);
  {
    std::lock_guard lock(watch_mu_);
    watch_cv_.notify_all();
  }
  for (auto& seat : seats_) {
    seat->guard.reset();
    seat->io->stop();
  }
  std::unique_lock lock(mu_);
  stopping_ = true;
  orphans_.clear();
  standby_cv_.notify_all();
  ended_cv_.wait(lock, [&] { return threads_ == 0; });
  JoinEnded();
  lock.unlock();  // a seat's lock is never taken under mu_
  // Tasks of a seat no thread took over before the stop.
  for (auto& seat : seats_) {
    std::lock_guard seat_lock(seat->mu);
    SpillTasks(*seat);
  }
}

void IoLoops::SpillTasks(Seat& seat) {
  for (Task& task : seat.tasks) spill_(std::move(task));
  seat.tasks.clear();
}

// With mu_ held.
void IoLoops::Spawn(std::optional<Orphan> first) {
  try {
    Launch([this, first] { ThreadMain(first); });
  } catch (const std::system_error& e) {
    // The seat stays with the orphans: the thread whose task ends next takes it.
    fault_(fmt::format("http: cannot start an I/O thread: {}", e.what()));
  }
}

void IoLoops::Launch(std::function<void()> body) {
  // Threads that ended are joined as new ones start, so they never pile up.
  JoinEnded();
  std::thread thread([this, body = std::move(body)] {
    body();
    std::lock_guard lock(mu_);
    --threads_;
    ended_.push_back(std::this_thread::get_id());
    ended_cv_.notify_all();
  });
  ++threads_;
  running_.emplace(thread.get_id(), std::move(thread));
}

void IoLoops::JoinEnded() {
  // An ended thread only unwinds once it has released mu_, so joining it
  // while holding mu_ cannot deadlock.
  for (const std::thread::id& id : ended_) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;
    it->second.join();
    running_.erase(it);
  }
  ended_.clear();
}

void IoLoops::ThreadMain(std::optional<Orphan> next) {
  for (;;) {
    if (!next) next = AwaitSeat();
    if (!next) break;
    RunSeat(*next->seat, next->epoch);
    next.reset();
  }
}

std::optional<IoLoops::Orphan> IoLoops::AwaitSeat() {
  std::unique_lock lock(mu_);
  ++standbys_;
  std::optional<Orphan> out;
  for (;;) {
    if (stopping_) break;
    if (!orphans_.empty()) {
      out = orphans_.front();
      orphans_.pop_front();
      break;
    }
    if (standby_cv_.wait_for(lock, kStandbyIdle) == std::cv_status::timeout && orphans_.empty()) {
      break;
    }
  }
  --standbys_;
  return out;
}

void IoLoops::RunSeat(Seat& seat, uint64_t epoch) {
  ThreadSeat& self = this_thread_seat;
  self.seat = &seat;
  self.epoch = epoch;
  {
    // A seat taken over comes with the tasks that waited behind the slow one.
    std::lock_guard lock(seat.mu);
    self.queued = seat.tasks.size();
  }
  net::io_context& io = *seat.io;
  auto last_work = SteadyClock::now();
  while (!io.stopped()) {
    size_t ran = 0;
    // No exception may end a thread that serves many connections: the one
    // whose completion threw loses its operation (and with its last
    // reference, its socket), the rest are served on.
    try {
      ran = io.poll_one();
      if (ran == 0 && self.queued == 0) {
        if (SteadyClock::now() - last_work < kLoopSpin) {
          CpuRelax();
          continue;
        }
        ran = io.run_one();
      }
    } catch (const std::exception& e) {
      fault_(fmt::format("http: exception on an I/O thread: {}", e.what()));
    } catch (...) {
      fault_("http: exception on an I/O thread: unknown exception");
    }
    if (ran > 0) last_work = SteadyClock::now();
    if (self.queued > 0 && !ServeTasks(seat, epoch)) break;
  }
  self = ThreadSeat{};
}

bool IoLoops::ServeTasks(Seat& seat, uint64_t epoch) {
  ThreadSeat& self = this_thread_seat;
  {
    std::lock_guard lock(seat.mu);
    seat.task_running = true;
    seat.since = SteadyClock::now();
  }
  task_starts_.fetch_add(1);
  if (watch_resting_.load()) {
    std::lock_guard lock(watch_mu_);
    watch_cv_.notify_one();
  }
  self.in_task = true;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(seat.mu);
      if (seat.epoch != epoch || seat.tasks.empty()) break;
      task = std::move(seat.tasks.front());
      seat.tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      fault_(fmt::format("http: exception on an I/O thread: {}", e.what()));
    } catch (...) {
      fault_("http: exception on an I/O thread: unknown exception");
    }
  }
  self.in_task = false;
  self.queued = 0;
  std::lock_guard lock(seat.mu);
  if (seat.epoch != epoch) return false;
  seat.task_running = false;
  return true;
}

void IoLoops::HandOver(Seat& seat) {
  ++seat.epoch;
  seat.task_running = false;
  std::lock_guard lock(mu_);
  if (stopping_) {
    SpillTasks(seat);
    return;
  }
  orphans_.push_back(Orphan{&seat, seat.epoch});
  if (standbys_ >= orphans_.size()) {
    standby_cv_.notify_one();
  } else {
    Spawn(std::nullopt);
  }
}

bool IoLoops::RunHere(Task& task) {
  ThreadSeat& self = this_thread_seat;
  if (self.seat == nullptr || self.in_task || self.queued >= kMaxWaitingTasks) return false;
  std::lock_guard lock(self.seat->mu);
  self.seat->tasks.push_back(std::move(task));
  ++self.queued;
  return true;
}

void IoLoops::BeforeWaiting() {
  ThreadSeat& self = this_thread_seat;
  if (self.seat == nullptr || !self.in_task) return;
  Seat& seat = *self.seat;
  std::lock_guard lock(seat.mu);
  if (seat.epoch == self.epoch && seat.task_running) seat.owner->HandOver(seat);
}

// A task that keeps its loop past the hold limit loses it to a standby.
void IoLoops::Watch() {
  int idle_looks = 0;
  while (!watch_stopping_.load()) {
    const uint64_t starts = task_starts_.load();
    const auto now = SteadyClock::now();
    bool busy = false;
    for (auto& seat : seats_) {
      std::lock_guard lock(seat->mu);
      if (!seat->task_running) continue;
      busy = true;
      if (now - seat->since >= kHoldLimit) HandOver(*seat);
    }
    idle_looks = busy ? 0 : idle_looks + 1;
    std::unique_lock lock(watch_mu_);
    if (idle_looks >= kIdleLooksBeforeRest) {
      watch_resting_.store(true);
      watch_cv_.wait(lock, [&] { return watch_stopping_.load() || task_starts_.load() != starts; });
      watch_resting_.store(false);
      idle_looks = 0;
    } else {
      watch_cv_.wait_for(lock, kWatchTick, [&] { return watch_stopping_.load(); });
    }
  }
}

}  // namespace yolvanex::http::internal
