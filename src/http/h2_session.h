#pragma once

// An HTTP/2 server session over any byte stream: the server runs it on TLS
// (StartH2Connection), the session's fuzz harness on bytes in memory.
// Private to src/http.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/server_internal.h"

namespace yolvanex::http::internal {

// The bytes under a session. Completions run on executor(), the session's
// I/O thread, never inside the call that started the operation.
class ByteStream {
 public:
  using Done = std::function<void(boost::system::error_code, size_t)>;
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads at least one byte into `into`.
  virtual void ReadSome(boost::asio::mutable_buffer into, Done done) = 0;
  // Writes all of `from`.
  virtual void Write(boost::asio::const_buffer from, Done done) = 0;
  // Ends the connection at once; pending operations complete with an error.
  virtual void Close() = 0;
};

// Serves HTTP/2 on `stream`; `received` holds bytes already read from it.
// `slot`, when held, counts the connection as one without a request until
// the session is over.
void StartH2Session(std::shared_ptr<ServerState> state, std::unique_ptr<ByteStream> stream,
                    std::string remote, boost::beast::flat_buffer received,
                    PendingConns::Slot slot = {});

}  // namespace yolvanex::http::internal
