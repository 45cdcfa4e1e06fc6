/*
 * Copies a context to attach a logger, so the caller's own context, and lookups through it, stay
 * unchanged.
 */
#include "log/context.h"

#include "log/global.h"

namespace yolvanex::log {

Context ToContext(const Context& ctx, Logger logger) {
  Context out = ctx;
  out.logger_ = std::make_shared<const Logger>(std::move(logger));
  return out;
}

Logger FromContext(const Context& ctx) {
  if (ctx.logger_) return *ctx.logger_;
  return Default();
}

}  // namespace yolvanex::log
