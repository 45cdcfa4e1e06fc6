/*
 * Holds the untemplated end of the logger: it stamps and hands over records, and ends the process
 * for Fatal.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/clock.h"

namespace yolvanex::log {

Logger Logger::WithAttrs(std::span<const Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

void Logger::Emit(Level level, const Message& msg, std::span<const Value> kv) const {
  // The record only views this vector, so it must live until Handle returns.
  std::vector<Attr> attrs = RecordAttrs(kv);
  Record record{
      .time = core::SystemClock().Now(),
      .level = level,
      .message = msg.text,
      .source = msg.source,
      .attrs = attrs,
  };
  handler_->Handle(record);
}

void Logger::ExitNow(int code) {
  // _exit flushes no stream, so both are flushed here, cout first because its bytes may pass
  // through stdout's buffer.
  std::cout.flush();
  std::fflush(stdout);
  ::_exit(code);
}

}  // namespace yolvanex::log
