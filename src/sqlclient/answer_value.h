#pragma once

// Values of result rows as the panel's answers show them, one rule per type
// for every engine and protocol: integers are numbers, but text beyond
// ±(2^53 − 1), which a client's double cannot hold exactly; floats are
// numbers, NaN and the infinities their texts (JSON has no such numbers);
// byte strings are text; NULL is null.

#include <string_view>

#include "core/json.h"
#include "db/sqlite.h"

namespace yolvanex::sqlclient {

core::Json AnswerValue(const db::Value& value);

// A PostgreSQL date, timestamp or timestamptz in ISO output as RFC 3339
// ("2026-01-02 03:04:05.5+01" is "2026-01-02T03:04:05.5+01:00", a timestamp
// without zone is UTC); a text of another shape ("infinity", a BC date) is
// kept.
std::string PostgresTimeRFC3339(std::string_view text, bool date_only, bool zoned);

}  // namespace yolvanex::sqlclient
