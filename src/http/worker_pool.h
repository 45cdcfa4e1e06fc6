#pragma once

// Threads for handlers, which may block. A task never waits for a busy
// thread: the most recently idle thread takes it (its cache is warm and it
// may still be spinning, which spares a wake-up), or a new thread is started
// up to a cap. A thread left idle for a while ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace yolvanex::http {

class WorkerPool {
 public:
  // A burst may start hundreds of threads, each with the stack its handler
  // touched; they end a few seconds after it, so that the memory goes back.
  explicit WorkerPool(size_t max_threads = 4096,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(5));
  // Runs what is queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  size_t threads() const;

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> ready{false};
    std::function<void()> task;  // set with ready; empty: end
  };

  void Loop(std::function<void()> first);
  // Waits on `w` for a task; false when the thread should end.
  bool Park(Worker& w);
  void Finished();

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;  // only when every thread is busy at the cap
  std::vector<Worker*> idle_;                // most recently idle last
  size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  size_t threads_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace yolvanex::http
