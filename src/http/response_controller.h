#pragma once

// A handler's control over its own request's time limits. The server gives
// every request the limits of its configuration: the body must arrive within
// the read time-out of the head's first byte, and the answer must be written
// within the write time-out of the head's end. A handler doing long work (a
// host change under a lock, an upload, a download, an export) moves or lifts
// them here, so that a change that was made is not reported as a cut
// connection:
//
//   http::ResponseController rc(w);
//   (void)rc.SetReadDeadline({});   // lifted
//   (void)rc.SetWriteDeadline({});  // lifted until the answer begins
//
// A zero time point lifts a limit. A lifted write limit starts again at the
// server's write time-out when the answer begins; a transfer renews it by
// setting it again, at each chunk if it likes. Either limit can be set while
// the body is read and while the answer streams, over HTTP/1.1 and per stream
// over HTTP/2. The limits end with the answer: the next request on the
// connection has the server's own again. A request that never calls this
// keeps the server's limits.

#include <chrono>

#include "core/error.h"
#include "http/response_writer.h"

namespace yolvanex::http {

class ResponseController {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ResponseController(ResponseWriter& w) : w_(w) {}

  // "feature not supported" when the writer is not a server's (a recorder),
  // or the connection's error once it was taken over.
  core::Status SetReadDeadline(Clock::time_point t) { return w_.SetReadDeadline(t); }
  core::Status SetWriteDeadline(Clock::time_point t) { return w_.SetWriteDeadline(t); }

 private:
  ResponseWriter& w_;
};

}  // namespace yolvanex::http
