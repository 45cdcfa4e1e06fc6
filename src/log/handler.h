#pragma once

// The handler interface between a Logger and where its records go. A
// handler is immutable: WithAttrs returns a new one that writes the given
// attributes on every record, after those it already carries.

#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "core/clock.h"
#include "log/level.h"
#include "log/value.h"

namespace yolvanex::log {

struct Record {
  core::Time time;
  Level level = Level::kInfo;
  std::string_view message;
  std::source_location source;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes the record; failures are dropped, logging never reports them.
  virtual void Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

}  // namespace yolvanex::log
