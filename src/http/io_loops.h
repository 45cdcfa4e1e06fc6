#pragma once

// The I/O threads. Each I/O context is run by one thread at a time. A
// request that a connection has read is served on that very thread, right
// after the callback that read it: most handlers answer within
// microseconds, and handing each to another thread and its answer back
// costs several times what the handler itself does. A handler that keeps
// its thread for longer, or waits for its connection, must not hold up the
// other connections of its context, so a standby thread takes the context
// over, with the requests still waiting behind that handler, which it
// serves under the same watch: a slow handler costs one thread more, not
// one per request behind it. The handler's thread serves its handler to
// the end and then stands by in turn. Private to src/http.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace yolvanex::http::internal {

class IoLoops {
 public:
  using Task = std::function<void()>;
  // `count` contexts; `fault` logs an exception that reached a loop (that
  // operation is lost, the loop goes on); `spill` runs a task elsewhere.
  IoLoops(int count, std::function<void(std::string_view)> fault, std::function<void(Task)> spill);
  // Stops.
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  size_t size() const { return seats_.size(); }
  boost::asio::io_context& context(size_t i);

  // Starts one thread per context, and the watch over them.
  void Start();
  bool started() const { return started_; }
  // Stops every context and waits until each thread has ended, the
  // handlers they serve included.
  void Stop();

  // From a callback running on one of the loops: `task` runs on this thread
  // once the callback has returned (after those given before it), and true.
  // False, and `task` untouched, when this thread runs no loop or has enough
  // tasks waiting already.
  static bool RunHere(Task& task);
  // From a thread about to wait for an I/O thread: a thread that serves a
  // task in place of its loop hands the loop to a standby first, so that
  // what it waits for can happen.
  static void BeforeWaiting();

  // How long a task may keep its loop before a standby takes it over.
  static constexpr std::chrono::microseconds kHoldLimit{500};

  struct Seat;

 private:
  struct Orphan {
    Seat* seat;
    uint64_t epoch;
  };

  void ThreadMain(std::optional<Orphan> first);
  // Runs the seat until its context stops or another thread takes it over.
  void RunSeat(Seat& seat, uint64_t epoch);
  // Serves the seat's tasks; false when the seat was taken over.
  bool ServeTasks(Seat& seat, uint64_t epoch);
  // With seat.mu held: the seat goes, its waiting tasks with it, to a
  // standby or a new thread (to `spill_` once stopping).
  void HandOver(Seat& seat);
  // With seat.mu held: the seat's waiting tasks to `spill_`.
  void SpillTasks(Seat& seat);
  // A seat to run, or nothing when this thread should end.
  std::optional<Orphan> AwaitSeat();
  void Spawn(std::optional<Orphan> first);
  // With mu_ held: starts `body` on a thread counted in threads_ and kept
  // until it is joined, so that none outlives the loops (a thread still
  // exiting while the process ends would race its clean-up).
  void Launch(std::function<void()> body);
  // With mu_ held: joins the threads that have ended.
  void JoinEnded();
  void Watch();

  std::vector<std::unique_ptr<Seat>> seats_;
  std::function<void(std::string_view)> fault_;
  std::function<void(Task)> spill_;
  bool started_ = false;

  // Threads, standbys and seats waiting for one.
  std::mutex mu_;
  std::condition_variable standby_cv_;
  std::condition_variable ended_cv_;
  std::deque<Orphan> orphans_;
  size_t standbys_ = 0;  // waiting in AwaitSeat, orphans_ not yet taken included
  size_t threads_ = 0;
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread::id> ended_;
  bool stopping_ = false;

  // The watch sleeps while no task runs.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::atomic<uint64_t> task_starts_{0};
  std::atomic<bool> watch_resting_{false};
  std::atomic<bool> watch_stopping_{false};
};

}  // namespace yolvanex::http::internal
