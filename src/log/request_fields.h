#pragma once

// Shaping request values for the request logger: long header values are
// cut, peer addresses lose their port and secret query values are masked.

#include <string>
#include <string_view>

namespace yolvanex::log {

// Empty when n <= 0; a text longer than n bytes becomes its first n bytes
// followed by "…"; otherwise the text itself.
std::string trunc(std::string_view s, int n);

// The part before the last ":" ("[::1]:8080" gives "[::1]"); an address
// without ":" is returned whole.
std::string stripPort(std::string_view address);

// The request URI with the value of every query key that names a secret
// replaced by "<redacted>". Empty pieces of the query are dropped, and with
// them the "?" when nothing is left.
std::string redactQuery(std::string_view uri);

// The request URI as the request log shows it: the path and the query each
// cut to `limit` bytes (a cut one ends in "…"), and the secret values of
// what is kept of the query redacted as by redactQuery. A client's URI
// cannot make a log line longer than a few times `limit`.
std::string loggedTarget(std::string_view uri, size_t limit);

// The `limit` the daemon's request records use.
inline constexpr size_t kTargetLogLimit = 2048;

}  // namespace yolvanex::log
