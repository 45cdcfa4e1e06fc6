#pragma once

// Ports for servers that tests start: on 127.0.0.1 and below 32768, outside
// the kernel's ephemeral range, so no readiness probe or client socket of
// another test can take the port by connecting out from it. Header-only, so
// test helpers that link no peer server can use it too.
//
// A port found free is free only until someone binds it: between the draw
// and the server's bind (seconds on a loaded machine) another test could
// draw the same port and bind it first. Every draw therefore also claims its
// port in a directory all tests share (web/e2e/daemon.ts claims the same
// way), and a port claimed in the last 15 minutes is not drawn again.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>

namespace yolvanex::peers {

inline constexpr const char* kPortClaims = "/dev/shm/yol-test-ports";
inline constexpr time_t kPortClaimSeconds = 15 * 60;

// Claims `port` for this draw: false when another draw claimed it lately.
inline bool ClaimPort(int port) {
  ::mkdir(kPortClaims, 01777);
  const std::string claim = std::string(kPortClaims) + "/" + std::to_string(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return true;  // no shared claims here: the bind probe alone decides
    struct stat st {};
    if (::stat(claim.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime < kPortClaimSeconds) {
      return false;
    }
    ::unlink(claim.c_str());  // a stale claim
  }
  return false;
}

// A 127.0.0.1 TCP port nobody has bound or lately claimed, or 0 when none was
// found.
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
    if (free && ClaimPort(port)) return port;
  }
  return 0;
}

}  // namespace yolvanex::peers
