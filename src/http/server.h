#pragma once

// The HTTP(S) server: listens, speaks HTTP/1.1 (over TLS when configured),
// runs each request's handler on a worker thread, and shuts down gracefully.
// Transport types stay inside src/http; callers see only this header.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/handler.h"
#include "http/tls.h"

namespace yolvanex::http {

struct ServerConfig {
  // "host:port"; an empty host (":8090") listens on every interface, both
  // IPv6 and IPv4 where the host has IPv6. Port 0 picks a free port.
  std::string addr;
  Handler handler;
  // A request, body included, must arrive within read_timeout of its first
  // byte; its answer must be written within write_timeout of the end of its
  // header; a kept-alive connection may wait idle_timeout for the next one.
  // The TLS handshake must end within handshake_timeout. Zero disables a
  // limit.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Connections that have not yet sent a whole request head, in all and
  // from one peer address. A new connection past its address's cap is
  // closed at once; past the total, the oldest such connection is closed to
  // make room for it. A flood of idle connections, from one host or many,
  // thus takes neither every descriptor nor a speaking client's turn. Zero
  // disables a cap.
  size_t max_pending_conns = 1024;
  size_t max_pending_conns_per_addr = 128;
  std::optional<TLSConfig> tls;
  size_t max_header_bytes = 1 << 20;
  // Threads doing network I/O; 0 picks one per core up to 4.
  int io_threads = 0;
  // Connection-level problems (failed handshakes, accept errors), as Go's
  // ErrorLog. Unset: dropped.
  std::function<void(std::string_view)> error_log;
  // Faults of the server itself (an exception that reached an I/O thread;
  // that connection is closed and serving goes on). Unset: error_log.
  std::function<void(std::string_view)> fault_log;
};

class Server {
 public:
  // Binds the listening socket (so that Addr() is known) and loads the TLS
  // pair; nothing is accepted before Serve.
  static core::Result<std::unique_ptr<Server>> Listen(ServerConfig config);
  // Closes every connection and waits for the handlers still running.
  // Hijacked connections must not outlive the server.
  ~Server();

  // The bound address, "127.0.0.1:4431" or "[::]:8090".
  std::string Addr() const;
  int Port() const;

  // Accepts and serves until Shutdown or Close; then returns the error
  // "http: Server closed" (kind kClosed). Other errors end serving.
  core::Status Serve();

  // Stops accepting, closes idle connections, lets requests in progress
  // finish and closes their connections after the answer. Returns when none
  // is left, or ctx's error when it ends first. Hijacked connections are
  // not waited for.
  core::Status Shutdown(const core::Context& ctx);

  // Closes the listener and every connection at once.
  void Close();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for the error Serve returns after Shutdown or Close.
bool IsServerClosed(const core::Error& err);

}  // namespace yolvanex::http
