#pragma once

// The hand-off of one operation from a handler's thread to a connection's
// I/O thread: the handler posts the operation and waits here for its result.
// Private to src/http.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "http/io_loops.h"

namespace yolvanex::http::internal {

class Waiter {
 public:
  void Reset() {
    std::lock_guard lock(mu_);
    done_ = false;
    err_.reset();
    n_ = 0;
  }
  void Complete(size_t n) {
    {
      std::lock_guard lock(mu_);
      n_ = n;
      done_ = true;
    }
    cv_.notify_one();
  }
  void Fail(core::Error err) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
      done_ = true;
    }
    cv_.notify_one();
  }
  core::Result<size_t> Wait() {
    IoLoops::BeforeWaiting();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (err_) return std::unexpected(*err_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<core::Error> err_;
  size_t n_ = 0;
};

}  // namespace yolvanex::http::internal
