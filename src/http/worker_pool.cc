#include "http/worker_pool.h"

#include <algorithm>
#include <thread>

#include "http/cpu_relax.h"

namespace yolvanex::http {
namespace {

// How long an idle thread polls for its next task before it sleeps. Short
// next to a request, long next to the cost of a sleep and a wake-up.
constexpr auto kIdleSpin = std::chrono::microseconds(50);

}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) {
    {
      std::lock_guard wl(w->mu);
      w->task = nullptr;
      w->ready.store(true);
    }
    w->cv.notify_one();
  }
  idle_.clear();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  ++running_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    lock.unlock();
    {
      std::lock_guard wl(w->mu);
      w->task = std::move(task);
      w->ready.store(true, std::memory_order_release);
    }
    w->cv.notify_one();
    return;
  }
  if (threads_ >= max_threads_) {
    queue_.push_back(std::move(task));
    return;
  }
  ++threads_;
  // Detached: the destructor waits on the count instead, so that threads
  // which end on their own need no one to join them.
  std::thread([this, first = std::move(task)]() mutable { Loop(std::move(first)); }).detach();
}

void WorkerPool::Loop(std::function<void()> first) {
  Worker self;
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // release what the task holds before counting it done
    std::unique_lock lock(mu_);
    --running_;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    if (running_ == 0) done_cv_.notify_all();
    if (stopping_) break;
    self.ready.store(false, std::memory_order_relaxed);
    idle_.push_back(&self);
    lock.unlock();
    if (!Park(self)) return;
    std::lock_guard wl(self.mu);
    task = std::move(self.task);
    if (!task) break;
  }
  Finished();
}

bool WorkerPool::Park(Worker& w) {
  auto spin_until = std::chrono::steady_clock::now() + kIdleSpin;
  for (int i = 0; !w.ready.load(std::memory_order_acquire); ++i) {
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= spin_until) break;
    internal::CpuRelax();
  }
  std::unique_lock wl(w.mu);
  for (;;) {
    if (w.cv.wait_for(wl, idle_exit_, [&] { return w.ready.load(); })) return true;
    // Idle for long: leave, unless a task is being handed over right now.
    wl.unlock();
    std::unique_lock lock(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), &w);
    if (it != idle_.end()) {
      idle_.erase(it);
      --threads_;
      done_cv_.notify_all();
      return false;
    }
    lock.unlock();
    wl.lock();
  }
}

void WorkerPool::Finished() {
  std::lock_guard lock(mu_);
  --threads_;
  done_cv_.notify_all();
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace yolvanex::http
