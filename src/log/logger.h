#pragma once

// The structured logger. A record is a short dotted event name followed by
// key/value pairs:
//
//   logger.Info("daemon.boot", "port", port, "db_dir", dir);
//
// Values may be texts, integers, booleans, doubles, core::Error, durations,
// core::Time and lists of texts. A Logger is immutable and cheap to copy;
// With and WithComponent return new loggers that share the same outputs.
// Logging never fails towards the caller: a record that cannot be written
// is dropped.

#include <array>
#include <concepts>
#include <memory>
#include <source_location>
#include <span>
#include <string_view>
#include <utility>

#include "log/handler.h"
#include "log/level.h"
#include "log/value.h"

namespace yolvanex::log {

// The event name of a record, together with where it was logged from (the
// default argument is evaluated at the caller's line).
struct Message {
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> Message(
      const T& message, std::source_location where = std::source_location::current())
      : text(message), source(where) {}

  std::string_view text;
  std::source_location source;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  template <typename... KV>
  void Debug(Message msg, KV&&... kv) const {
    Log(Level::kDebug, msg, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Info(Message msg, KV&&... kv) const {
    Log(Level::kInfo, msg, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void OK(Message msg, KV&&... kv) const {
    Log(Level::kOK, msg, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Warn(Message msg, KV&&... kv) const {
    Log(Level::kWarn, msg, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Error(Message msg, KV&&... kv) const {
    Log(Level::kError, msg, std::forward<KV>(kv)...);
  }

  // Writes the record at FATAL, flushes standard output (so that a banner
  // printed before is not lost) and ends the process at once with `code`:
  // no destructor, atexit handler or other clean-up of the caller runs.
  template <typename... KV>
  [[noreturn]] void Fatal(int code, Message msg, KV&&... kv) const {
    Log(Level::kFatal, msg, std::forward<KV>(kv)...);
    ExitNow(code);
  }

  // A record at any level, for callers that choose it at run time.
  template <typename... KV>
  void Log(Level level, Message msg, KV&&... kv) const {
    if (!handler_->Enabled(level)) return;
    const std::array<Value, sizeof...(KV)> values{Value(std::forward<KV>(kv))...};
    Emit(level, msg, values);
  }

  // A logger whose records carry these pairs after the base attributes.
  template <typename... KV>
  Logger With(KV&&... kv) const {
    const std::array<Value, sizeof...(KV)> values{Value(std::forward<KV>(kv))...};
    return WithAttrs(kvToAttrs(values));
  }
  Logger WithAttrs(std::span<const Attr> attrs) const;
  Logger WithComponent(std::string_view name) const { return With("component", name); }

  // Every record is written when it is made; there is nothing to flush.
  void Sync() const {}

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  void Emit(Level level, const Message& msg, std::span<const Value> kv) const;
  [[noreturn]] static void ExitNow(int code);

  std::shared_ptr<const Handler> handler_;
};

}  // namespace yolvanex::log
