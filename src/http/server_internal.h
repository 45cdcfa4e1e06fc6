#pragma once

// What the listener and the connections share. Private to src/http.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.h"
#include "http/server.h"
#include "http/tls.h"
#include "http/worker_pool.h"

namespace yolvanex::http::internal {

// A connection as the server tracks it.
class ConnHandle {
 public:
  virtual ~ConnHandle() = default;
  // Both run on the connection's own I/O thread.
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
};

struct ServerState {
  ServerConfig config;
  std::shared_ptr<TLSContext> tls;
  // Asio's view of tls->native(), holding its own reference to it.
  std::unique_ptr<boost::asio::ssl::context> ssl_ctx;
  core::Context base_ctx = core::Context::Background().WithCancel();
  WorkerPool workers;
  std::atomic<bool> shutting_down{false};

  void Log(std::string_view line) const {
    if (config.error_log) config.error_log(line);
  }

  // Live connections (hijacked ones excluded), each with the executor that
  // owns it so that the server can reach it on the right thread.
  uint64_t Register(std::weak_ptr<ConnHandle> conn, boost::asio::any_io_executor ex);
  void Unregister(uint64_t id);
  // Runs fn(conn) on each live connection's thread.
  void ForEach(const std::function<void(ConnHandle&)>& fn);
  // Waits until no connection is left or ctx is done.
  core::Status WaitDrained(const core::Context& ctx);
  size_t live() const;

 private:
  struct Entry {
    std::weak_ptr<ConnHandle> conn;
    boost::asio::any_io_executor ex;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Entry> conns_;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Starts serving an accepted socket (on the socket's own executor).
void StartConnection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);
// Serves HTTP/2 on a TLS stream whose handshake chose "h2". `received`
// holds bytes already read past the handshake.
void StartH2Connection(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
                       boost::beast::flat_buffer received);

// The Date header's value now, cached per second and thread.
const std::string& HTTPDateNow();

// "1.2.3.4:80", "[::1]:80"; IPv4-mapped IPv6 peers print as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace yolvanex::http::internal
