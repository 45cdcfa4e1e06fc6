#pragma once

// A context that can carry a logger, so that a request's handlers log with
// the request's own logger (its id, method, path, …) without passing it
// around. Anything without one logs through Default().

#include <memory>

#include "core/context.h"
#include "log/logger.h"

namespace yolvanex::log {

class Context {
 public:
  // Background, with no logger.
  Context() : Context(core::Context::Background()) {}
  explicit Context(core::Context base) : base_(std::move(base)) {}

  // The deadline and cancellation this context shares.
  const core::Context& base() const { return base_; }

 private:
  friend Context ToContext(const Context& ctx, Logger logger);
  friend Logger FromContext(const Context& ctx);

  core::Context base_;
  // The logger stored in this context; no other code can read or set it.
  std::shared_ptr<const Logger> logger_;
};

// A copy of `ctx` carrying `logger`.
Context ToContext(const Context& ctx, Logger logger);
// The logger `ctx` carries, else Default(). Never empty.
Logger FromContext(const Context& ctx);

}  // namespace yolvanex::log
