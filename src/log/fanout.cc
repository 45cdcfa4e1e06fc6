/*
 * Offers each record to two sinks, asking each one's level again, since Enabled says yes when
 * either admits it; derived handlers give both sinks the attributes.
 */
#include "log/fanout.h"

namespace yolvanex::log {

bool fanoutHandler::Enabled(Level level) const {
  return primary_->Enabled(level) || file_->Enabled(level);
}

void fanoutHandler::Handle(const Record& record) const {
  if (primary_->Enabled(record.level)) primary_->Handle(record);
  if (file_->Enabled(record.level)) file_->Handle(record);
}

std::shared_ptr<const Handler> fanoutHandler::WithAttrs(std::span<const Attr> attrs) const {
  return std::make_shared<fanoutHandler>(primary_->WithAttrs(attrs), file_->WithAttrs(attrs));
}

}  // namespace yolvanex::log
