#pragma once

// Threads for handlers, which may block. A task never waits for a busy
// thread: an idle one takes it, or a new one is started (up to a cap), and a
// thread left idle for a while ends. This keeps a slow handler from holding
// up others while fast ones reuse warm threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace yolvanex::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 4096,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  // Runs what is queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  size_t threads() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace yolvanex::http
