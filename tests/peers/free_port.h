#pragma once

// Ports for servers that tests start: on 127.0.0.1 and below 32768, outside
// the kernel's ephemeral range, so no readiness probe or client socket of
// another test can take the port by connecting out from it. Header-only, so
// test helpers that link no peer server can use it too.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace yolvanex::peers {

// A 127.0.0.1 TCP port nobody has bound right now, or 0 when none was found.
inline int FreeLoopbackPort() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> dist(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = dist(rng);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace yolvanex::peers
