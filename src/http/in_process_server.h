#pragma once

// A server of the test's own process on a loopback port, serving one handler
// with the limits the test chooses, for cases that need the real transport's
// time limits around a handler.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "http/server.h"

namespace yolvanex::http::testing {

// Server::Listen on 127.0.0.1 at a port below 32768, outside the kernel's
// ephemeral range, where a client socket of another test could hold it;
// another port is tried while the one picked is taken. `config.addr` is
// replaced.
core::Result<std::unique_ptr<Server>> ListenOnTestPort(ServerConfig config);

class InProcessServer {
 public:
  // Listens on 127.0.0.1 with `config` (its address is replaced) and serves
  // on a thread of its own until destroyed.
  static core::Result<std::unique_ptr<InProcessServer>> Start(ServerConfig config);
  ~InProcessServer();

  int Port() const { return server_->Port(); }

 private:
  explicit InProcessServer(std::unique_ptr<Server> server);

  std::unique_ptr<Server> server_;
  std::thread serving_;
};

// The HTTP/1.1 request text that sends `body` as JSON.
std::string JSONRequest(std::string_view method, std::string_view target, std::string_view body);

}  // namespace yolvanex::http::testing
