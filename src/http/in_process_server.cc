/*
 * Runs a Server on a loopback port with its Serve call on a thread the InProcessServer owns, so a
 * test can reach it over a real socket.
 */
#include "http/in_process_server.h"

#include <cerrno>
#include <string>

#include "peers/free_port.h"

namespace yolvanex::http::testing {

core::Result<std::unique_ptr<Server>> ListenOnTestPort(ServerConfig config) {
  const std::string taken = core::ErrnoText(EADDRINUSE);
  for (int attempt = 0;; ++attempt) {
    config.addr = "127.0.0.1:" + std::to_string(peers::FreeLoopbackPort());
    auto server = Server::Listen(config);
    // Only an address already in use, told by its errno text, is worth another port; attempt 20,
    // the twenty-first, returns whatever it got.
    if (server || attempt == 20 || server.error().message().find(taken) == std::string::npos) {
      return server;
    }
  }
}

core::Result<std::unique_ptr<InProcessServer>> InProcessServer::Start(ServerConfig config) {
  auto server = ListenOnTestPort(std::move(config));
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<InProcessServer>(new InProcessServer(std::move(*server)));
}

InProcessServer::InProcessServer(std::unique_ptr<Server> server)
    : server_(std::move(server)), serving_([this] { (void)server_->Serve(); }) {}

InProcessServer::~InProcessServer() {
  // Close comes before join: the thread sits in Serve, and join waits until that call returns.
  server_->Close();
  serving_.join();
}

std::string JSONRequest(std::string_view method, std::string_view target, std::string_view body) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace yolvanex::http::testing
