#include "peers/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "peers/listener.h"

extern char** environ;

namespace yolvanex::peers {

using namespace std::chrono_literals;

core::Result<Account> LookUp(const char* name) {
  passwd* pw = ::getpwnam(name);
  if (pw == nullptr) return core::Fail("peer: no account {}", name);
  return Account{pw->pw_uid, pw->pw_gid};
}

core::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log,
                          const Account* as, const std::vector<std::string>& extra_env) {
  // Everything the child needs is built before fork: it only calls what is
  // safe there.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t key = eq ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    for (const auto& extra : extra_env) replaced = replaced || extra.compare(0, key, *e, key) == 0;
    if (!replaced) env.push_back(*e);
  }
  for (const auto& extra : extra_env) env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return core::Fail("peer: fork failed");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::setpgid(0, 0);  // a test's ^C or a ctest time-out signal stays ours to send
    if (as != nullptr &&
        (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) {
      ::_exit(126);
    }
    // A server outlives no test that started it, also one killed without
    // its clean-up (a time-out's SIGKILL): its own process group keeps it
    // out of the test's signals, so it follows its parent's end instead.
    // Set once the account is taken, whose change would clear it; a server
    // that changes its account itself clears it too, so servers are started
    // as their own account where they can be.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

core::Status RunToEnd(const std::vector<std::string>& argv, const std::string& log,
                      const Account* as) {
  auto pid = Spawn(argv, log, as);
  if (!pid) return core::Fail(pid.error());
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Fail("peer: {} failed (status {}); see {}", argv[0], status, log);
  }
  return core::Ok();
}

void StopPid(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool Exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

core::Status WaitForPort(int port, pid_t& pid, const std::string& name, const std::string& log,
                         std::chrono::seconds limit) {
  return WaitForPort("127.0.0.1", port, pid, name, log, limit);
}

core::Status WaitForPort(const std::string& address, int port, pid_t& pid, const std::string& name,
                         const std::string& log, std::chrono::seconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return core::Fail("peer: {} address {} is no IPv4 address", name, address);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool stranger = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited(pid)) {
      pid = -1;
      return core::Fail("peer: {} ended at start; see {}", name, log);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // Only our child's own socket counts: another test's server may hold
    // the port, and ours would then fail to bind it.
    if (up && ListensOn(pid, port)) return core::Ok();
    stranger = up;
    std::this_thread::sleep_for(50ms);
  }
  return core::Fail("peer: {} did not listen on {}:{} within {} s{}; see {}", name, address, port,
                    limit.count(), stranger ? " (another process does)" : "", log);
}

}  // namespace yolvanex::peers
