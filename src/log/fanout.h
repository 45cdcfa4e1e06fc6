#pragma once

// Standard error and the log file as one handler: each record goes to every
// sink whose own level admits it, standard error first.

#include <memory>

#include "log/handler.h"

namespace yolvanex::log {

class fanoutHandler : public Handler {
 public:
  fanoutHandler(std::shared_ptr<const Handler> primary, std::shared_ptr<const Handler> file)
      : primary_(std::move(primary)), file_(std::move(file)) {}

  bool Enabled(Level level) const override;
  void Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;

 private:
  std::shared_ptr<const Handler> primary_;
  std::shared_ptr<const Handler> file_;
};

}  // namespace yolvanex::log
