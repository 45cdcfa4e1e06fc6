/*
 * Builds a tree of contexts in which a child holds its parent strongly, while a parent reaches a
 * child only through a hook with a weak pointer. Cancel, an expired deadline and a finished parent
 * all lead to State::Finish, which ends a state once, wakes its waiters and runs its hooks, so an
 * end travels down the tree and never up. Each state's mutex guards its flags, deadline and hooks;
 * hooks run with it released.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace yolvanex::core {

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadline_hit = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  // Id of this state's hook in parent->hooks; 0 means none, which is why next_hook starts at 1.
  uint64_t parent_hook = 0;
  uint64_t next_hook = 1;
  std::map<uint64_t, std::function<void()>> hooks;

  ~State() {
    if (parent != nullptr && parent_hook != 0) {
      std::lock_guard lock(parent->mu);
      parent->hooks.erase(parent_hook);
    }
  }

  void Finish(bool by_deadline) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      deadline_hit = by_deadline;
      // Hooks are taken under the lock but run after it, so a hook may call Err() or
      // RemoveAfterDone() on this context without deadlock.
      run.swap(hooks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread fires every deadline; contexts it holds weakly may be gone.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // The queue is sorted by time, so only its front matters. Every wake looks at it afresh,
      // since Add may have put an earlier deadline there.
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      // A hook run by Finish may create a context with a deadline, and its Add needs mu_.
      lock.unlock();
      if (state) state->Finish(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  if (state_->parent == nullptr) return Context(child);  // Background never ends
  std::weak_ptr<State> weak = child;
  // A strong pointer here would form a cycle with child->parent. When the parent is already done,
  // AfterDone runs the hook at once and the child is returned finished.
  child->parent_hook = Context(state_).AfterDone([weak] {
    if (auto c = weak.lock()) {
      bool by_deadline;
      {
        std::lock_guard lock(c->parent->mu);
        by_deadline = c->parent->deadline_hit;
      }
      c->Finish(by_deadline);
    }
  });
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  bool already = false;
  {
    std::lock_guard lock(child.state_->mu);
    // The earlier time wins: under a parent due in 20 ms, a request for 1 h keeps the 20 ms.
    if (!child.state_->deadline || deadline < *child.state_->deadline) {
      child.state_->deadline = deadline;
    }
    already = *child.state_->deadline <= Clock::now();
  }
  if (already) {
    child.state_->Finish(true);
  } else {
    DeadlineTimer::Get().Add(*child.Deadline(), child.state_);
  }
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->parent == nullptr) return;  // Background
  state_->Finish(false);
  Context(state_->parent).RemoveAfterDone(state_->parent_hook);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return Ok();
  return std::unexpected(state_->deadline_hit ? DeadlineExceededError() : CanceledError());
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

uint64_t Context::AfterDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    // Testing done and storing the hook under one lock means that Finish either takes the hook or
    // has already set done, so no hook is lost in between.
    if (!state_->done) {
      uint64_t id = state_->next_hook++;
      state_->hooks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveAfterDone(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  // Once Finish has taken the hooks this erases nothing, and it does not wait for a hook that is
  // running.
  state_->hooks.erase(id);
}

}  // namespace yolvanex::core
