#pragma once

// What every API handler shares: the JSON envelope every answer leaves in,
// the failure answer, integer query values and whether the host's
// installation counts as completed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/db.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/envelope.h"

namespace yolvanex::handlers {

// The envelope every answer leaves in, shared with the route table's own
// answers.
using server::Response;
using server::WriteError;
using server::WriteJSON;

// The 501 answer of an endpoint whose subsystem is not built yet.
inline void notImplemented(http::ResponseWriter& w) { server::WriteNotImplemented(w); }

// The first value of the query parameter `key` as a signed decimal integer
// (an optional sign, digits, 64 bits). `fallback` when the key is absent or
// empty, when the value does not parse, or when it is negative. There is no
// upper bound; callers that need one clamp.
int64_t IntQueryParam(const http::Request& r, std::string_view key, int64_t fallback);

// A record's time field in a request body: ignored, but like any time it
// must be RFC 3339 text when it is there (a JsonFields setter).
core::Status CheckJSONTime(const core::Json& v);

// Lifts the request's own read and write time limits for the rest of it: a
// long change (a host change under a lock, a database dropped while other
// sessions hold it) must reach the client as done, not as a cut connection.
// A writer of no server (a test's recorder) has none to lift.
void LiftRequestLimits(http::ResponseWriter& w);

// Gives a request with a body 30 s from now to finish sending it. A handler
// that lifted its limits to wait for a lock calls this once it holds the
// lock and before it reads the body: a client trickling its body would
// otherwise keep the lock from everyone else for as long as it likes.
void RenewBodyReadLimit(http::ResponseWriter& w, const http::Request& r);

// Whether the host's installation counts as completed. The setting
// install_completed decides when it is "1" or "0"; otherwise a completed
// installer job makes it true, and the setting is then stored as "1" so the
// job table is read only once. Never fails: any failure reads as not
// completed. `system` may be null (no store).
bool EffectiveInstallCompleted(db::DB* system);

}  // namespace yolvanex::handlers
