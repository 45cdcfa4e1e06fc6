#pragma once

// The JSON envelope every API answer leaves in: {"success":…,"data":…,
// "error":…}. The route table's own answers, the API guard and every
// handler write it through here, so the bytes are the same everywhere.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/response_writer.h"

namespace yolvanex::server {

// `data` is left out only when there is no value at all; a present null,
// empty list or empty object is written as such. `error` is left out when
// empty.
struct Response {
  bool success = false;
  std::optional<core::Json> data;
  std::string error;

  core::Json ToJson() const&;
  // The same, taking `data` over instead of copying it (a listing can be large).
  core::Json ToJson() &&;
};

// Sends `status` with the envelope as "application/json" (replacing any
// Content-Type set before; other headers stay) and one newline after it.
// Strings are HTML-escaped. When the envelope has no JSON form (a NaN in
// `data`), the status goes out with an empty body.
void WriteJSON(http::ResponseWriter& w, int status, bool success, std::optional<core::Json> data,
               std::string_view error);

// A success envelope whose data the handler encodes itself, straight into
// the answer's body: for answers too large to build as a value first (a
// listing of thousands of entries). Append exactly one JSON value to data()
// with the encoder's rules (core::AppendJSONString for texts), then Write.
// The bytes are those WriteJSON(w, status, true, value, "") sends.
class EncodedSuccess {
 public:
  // `data_bytes` is room kept for the data, so that it grows without copies.
  explicit EncodedSuccess(size_t data_bytes = 0);
  std::string& data() { return body_; }
  // Closes the envelope and sends it as WriteJSON does.
  void Write(http::ResponseWriter& w, int status) &&;

 private:
  std::string body_;
};

// A failure envelope: success false, no data, `message` as the error.
void WriteError(http::ResponseWriter& w, int status, std::string_view message);

// The answer of an endpoint whose subsystem this build does not have yet:
// 501 "not implemented", so that clients see a clear refusal rather than a
// missing route.
void WriteNotImplemented(http::ResponseWriter& w);

}  // namespace yolvanex::server
