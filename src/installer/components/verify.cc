/*
 * Decides whether a component works by running its own tools and judging mostly their exit status.
 * VerifyComponent picks the probes by id, and nearly all of them go through checkCommand, which
 * adds a timeout and puts the program's output into the error. PHP also needs a connection to its
 * socket, and the firewall is judged by the text it prints. WaitForComponent repeats the whole
 * round until it passes or time runs out.
 */
#include "installer/components/verify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/gotext.h"
#include "core/paths.h"
#include "exec/command.h"
#include "installer/components/removal.h"
#include "installer/webserver/web_server_config.h"

namespace yolvanex::installer {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 15s;
constexpr auto kSocketTimeout = 1s;
constexpr auto kWaitLimit = 30s;
constexpr auto kProbeInterval = 500ms;

constexpr std::string_view kLiteSpeedBinary = "/usr/local/lsws/bin/openlitespeed";

core::Error DialError(std::string_view path, std::string_view cause) {
  return core::Error(fmt::format("dial unix {}: {}", path, cause));
}

}  // namespace

core::Result<int> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path would leave no room for the closing zero byte, which comes from the
  // zeroed struct. A NUL inside the path would cut it short and name another socket.
  if (path.size() >= sizeof address.sun_path || core::path::HasNul(path)) {
    return std::unexpected(DialError(path, "invalid argument"));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking, so that connect cannot hang past the timeout; the descriptor handed to the
  // caller is still in that mode.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(DialError(path, "socket: " + core::ErrnoText(errno)));
  int err =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  // The connection is still being made. Poll reports the socket writable on failure as well as
  // success, so SO_ERROR is read to learn which it was; it sets err to 0 or to the cause.
  if (err == EINPROGRESS) {
    pollfd polled{fd, POLLOUT, 0};
    const int ready = ::poll(&polled, 1, static_cast<int>(timeout.count()));
    socklen_t len = sizeof err;
    if (ready == 0) {
      ::close(fd);
      return std::unexpected(DialError(path, "i/o timeout"));
    }
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return std::unexpected(DialError(path, "connect: " + core::ErrnoText(err)));
  }
  return fd;
}

namespace {

// Expects "php" followed by two digits, as the caller's three ids have: "php84" gives major 8,
// minor 4 and version "8.4", which then names both the binary and the socket.
core::Status VerifyPhp(const core::Context& ctx, std::string_view id) {
  const std::string major(id.substr(3, 1));
  const std::string minor(id.substr(4, 1));
  const std::string version = major + "." + minor;
  const std::string php = "/opt/yolvanex/php/" + version + "/bin/php";
  // PHP compares its own version and answers through the exit status, so a binary of another
  // version at this path fails the probe.
  if (auto ok = checkCommand(ctx, php,
                             {"-r", "exit(PHP_MAJOR_VERSION === " + major +
                                        " && PHP_MINOR_VERSION === " + minor + " ? 0 : 1);"});
      !ok) {
    return ok;
  }
  // Stops at the first extension that is not loaded and names it on stderr, which checkCommand
  // carries into the error.
  if (auto ok = checkCommand(
          ctx, php,
          {"-r",
           "foreach (['curl','gd','mbstring','xml','mysqli','sqlite3','intl','redis','imagick'] as "
           "$extension) { if (!extension_loaded($extension)) { fwrite(STDERR, 'Missing "
           "extension: '.$extension); exit(1); } }"});
      !ok) {
    return ok;
  }
  const std::string socket = "/var/run/yolvanex/lsphp-" + version + ".sock";
  // Connecting is the whole check: no request is sent and the descriptor is closed straight away.
  auto connection = DialUnix(socket, kSocketTimeout);
  if (!connection) return core::Fail("PHP {} socket: {}", version, connection.error());
  if (::close(*connection) != 0) return core::Fail(core::SysError("close", errno));
  return core::Ok();
}

core::Status VerifyFirewall(const core::Context& ctx) {
  std::string output;
  core::Status run =
      exec::RunCommand(ctx, exec::Command{.program = "ufw", .args = {"status"}},
                       [&](exec::OutputStream, std::string_view chunk) { output += chunk; });
  // Searched only after the run, because the text may arrive split over several chunks. "Status:
  // inactive" does not contain the wanted text. A failed run and an inactive firewall give the
  // same error.
  if (!run || output.find("Status: active") == std::string::npos) {
    return core::Fail("UFW filtering is not active");
  }
  return core::Ok();
}

core::Status VerifyWebServer(const core::Context& ctx) {
  // The service state is asked for only once the server's configuration test has passed.
  if (auto ok = checkCommand(ctx, kLiteSpeedBinary, {"-t"}); !ok) return ok;
  return checkCommand(ctx, "systemctl", {"is-active", "--quiet", "lsws"});
}

// Follows symbolic links, and gives false whenever stat fails, whatever the cause.
bool IsDirectory(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

core::Status checkCommand(const core::Context& ctx, std::string_view program,
                          std::vector<std::string> args) {
  // Derived from the caller's context, so whichever ends first stops the program.
  const core::Context probe = ctx.WithTimeout(kProbeTimeout);
  std::string output;
  core::Status run =
      exec::RunCommand(probe,
                       exec::Command{.program = std::string(program),
                                     .args = std::move(args),
                                     .stderr_to = exec::StderrTo::kStdout},
                       [&](exec::OutputStream, std::string_view chunk) { output += chunk; });
  probe.Cancel();
  if (!run) return core::Fail("{}: {} ({})", program, run.error(), core::TrimSpace(output));
  return core::Ok();
}

core::Status VerifyComponent(const core::Context& ctx, std::string_view id) {
  constexpr std::string_view kRemovePrefix = "remove_";
  // Taken before the component names: "remove_redis" is passed on as "redis" to the removal check.
  if (id.starts_with(kRemovePrefix)) {
    return verifyRemovedComponent(ctx, id.substr(kRemovePrefix.size()));
  }
  if (id == "php82" || id == "php83" || id == "php84") return VerifyPhp(ctx, id);
  if (id == "redis") return checkCommand(ctx, "redis-cli", {"-h", "127.0.0.1", "ping"});
  if (id == "mariadb") {
    return checkCommand(ctx, "mariadb-admin", {"--protocol=socket", "-uroot", "ping"});
  }
  if (id == "postgresql") return checkCommand(ctx, "pg_isready", {"-h", "127.0.0.1"});
  if (id == "firewall") return VerifyFirewall(ctx);
  if (id == "powerdns") return checkCommand(ctx, "pdns_control", {"uptime"});
  if (id == "pureftpd")
    return checkCommand(ctx, "systemctl", {"is-active", "--quiet", "pure-ftpd"});
  if (id == "letsencrypt") {
    if (auto ok = checkCommand(ctx, "certbot", {"--version"}); !ok) return ok;
    return checkCommand(ctx, "systemctl", {"is-active", "--quiet", "certbot.timer"});
  }
  if (id == "openlitespeed") return VerifyWebServer(ctx);
  if (id == "website_mgmt") {
    // Checked first, so without the directory the error names the missing configuration and the
    // web server is not probed.
    if (!IsDirectory(kManagedConfigDir)) {
      return core::Fail("managed website configuration has not been installed");
    }
    return VerifyWebServer(ctx);
  }
  return core::Fail("no verifier for component {}", core::Quote(id));
}

core::Status WaitForComponent(const core::Context& ctx, std::string_view id) {
  const core::Context limit = ctx.WithTimeout(kWaitLimit);
  for (;;) {
    // The first round runs at once, without a wait. Probes get the caller's context rather than
    // the limit, so the 30 seconds are only looked at between rounds and do not cut a running
    // probe short.
    core::Status probe = VerifyComponent(ctx, id);
    if (probe) return probe;
    if (limit.WaitFor(kProbeInterval)) {
      // The caller's end wins over the limit's when both have passed.
      if (auto done = ctx.Err(); !done) return done;
      return probe;
    }
  }
}

}  // namespace yolvanex::installer
