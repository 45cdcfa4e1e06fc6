#pragma once

// A log handler for tests that keeps every record, so that a test can look
// at the events the code under test logged and their attributes.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/handler.h"
#include "log/logger.h"

namespace yolvanex::log::testing {

struct LoggedRecord {
  Level level;
  std::string message;
  // Keys in order, the handler's attributes first.
  std::vector<std::string> keys;
  // Texts as they are; other values as the text form writes them.
  std::map<std::string, std::string> attrs;
};

class RecordStore {
 public:
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  void Add(LoggedRecord record) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
  }
  std::vector<LoggedRecord> All() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records of one event.
  std::vector<LoggedRecord> Named(std::string_view message) const {
    std::vector<LoggedRecord> out;
    for (auto& r : All()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoggedRecord> records_;
};

class CapturingHandler final : public Handler {
 public:
  explicit CapturingHandler(std::shared_ptr<RecordStore> store, std::vector<Attr> base = {})
      : store_(std::move(store)), base_(std::move(base)) {}

  bool Enabled(Level) const override { return true; }

  void Handle(const Record& record) const override {
    LoggedRecord out{record.level, std::string(record.message), {}, {}};
    auto add = [&](const Attr& a) {
      std::string text;
      if (const std::string* s = a.value.AsString()) {
        text = *s;
      } else {
        a.value.AppendText(text);
      }
      out.keys.push_back(a.key);
      out.attrs[a.key] = text;
    };
    for (const auto& a : base_) add(a);
    for (const auto& a : record.attrs) add(a);
    store_->Add(std::move(out));
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    std::vector<Attr> all = base_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CapturingHandler>(store_, std::move(all));
  }

 private:
  std::shared_ptr<RecordStore> store_;
  std::vector<Attr> base_;
};

// A logger whose records land in `store`.
inline Logger CapturingLogger(const std::shared_ptr<RecordStore>& store) {
  return Logger(std::make_shared<CapturingHandler>(store));
}

}  // namespace yolvanex::log::testing
