#pragma once

// Everything a component needs to log: the Logger, the process-wide
// default, the logger of a request's context and the redaction filter.

#include "log/context.h"  // IWYU pragma: export
#include "log/global.h"   // IWYU pragma: export
#include "log/logger.h"   // IWYU pragma: export
#include "log/redact.h"   // IWYU pragma: export
#include "log/setup.h"    // IWYU pragma: export
