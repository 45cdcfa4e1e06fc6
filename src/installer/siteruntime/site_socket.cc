/*
 * Polls until a site's PHP service listens on its Unix socket, then grants www-data access to it.
 * A round first checks that the path is a socket, then tries a real connection, since the file can
 * exist with no listener behind it. Rounds repeat with 100 ms pauses until one succeeds, the
 * context ends or the 15-second limit passes.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/fd.h"
#include "installer/siteruntime/site_runtime.h"

namespace yolvanex::installer {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kSocketLimit = std::chrono::seconds(15);
constexpr auto kTick = milliseconds(100);
constexpr auto kConnectLimit = milliseconds(200);

// True when something accepts connections on the Unix socket at `path`
// within kConnectLimit; a socket file nobody listens on refuses at once.
bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps one byte for the terminating NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  core::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.open()) return false;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  // After EINTR the connection attempt goes on in the background, so both codes lead to the poll.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  pollfd ready{.fd = sock.get(), .events = POLLOUT, .revents = 0};
  // Fixed before the loop, so interrupted polls do not extend the wait.
  const auto deadline = SteadyClock::now() + kConnectLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    break;
  }
  // POLLOUT also fires for a failed connect; SO_ERROR tells the two apart.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool IsSocket(const std::string& path) {
  // lstat does not follow links, so a symbolic link to a socket does not count.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

core::Status waitSiteSocket(const core::Context& ctx, const realInstaller& runner, int64_t id) {
  const std::string socket = siteSocketPath(id);
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < kSocketLimit) {
    if (IsSocket(socket) && SocketAnswers(socket)) {
      // A setfacl failure is returned at once, not retried.
      return runner.input("", "setfacl", {"-m", "u:www-data:rw", socket});
    }
    if (ctx.WaitFor(kTick)) return ctx.Err();
  }
  return core::Fail("site runtime did not create its socket");
}

}  // namespace yolvanex::installer
