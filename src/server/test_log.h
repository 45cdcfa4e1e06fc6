#pragma once

// The recording log handler under the names the handler tests know it by;
// it lives in the log layer.

#include "log/test_log.h"

namespace yolvanex::server::testing {

using log::testing::CapturingHandler;
using log::testing::CapturingLogger;
using log::testing::LoggedRecord;
using log::testing::RecordStore;

}  // namespace yolvanex::server::testing
