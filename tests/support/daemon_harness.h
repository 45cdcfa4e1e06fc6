#pragma once

// Runs the built daemon as a process of its own for the end-to-end tests:
// a clean environment, standard output on a pipe, standard error (JSON log
// lines) in a file, and the exit status when it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "peers/free_port.h"
#include "peers/listener.h"
#include "support/premade_tls.h"

namespace yolvanex::cmd::testing {

// The program under test, beside this test in the build tree.
inline std::string DaemonBinary() {
  if (const char* dir = std::getenv("YOL_BINARY_DIR"); dir != nullptr && *dir != 0) {
    return std::string(dir) + "/yolvanex";
  }
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "yolvanex").string();
}

// A port for a daemon under test (see peers::FreeLoopbackPort).
inline int FreePort() { return peers::FreeLoopbackPort(); }

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The state directory of the daemon that `argv` and `env` start: the parent
// of its store directory, which is the host's standard one in a sandbox when
// neither names another. Empty when it cannot be told.
inline std::string DaemonStateDir(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  auto parent = [](const std::string& dir) {
    return std::filesystem::path(dir).parent_path().string();
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--db-dir" && i + 1 < argv.size()) return parent(argv[i + 1]);
    if (argv[i].starts_with("--db-dir=")) return parent(argv[i].substr(9));
  }
  for (const std::string& e : env) {
    if (e.starts_with("YOLVANEX_DB_DIR=")) return parent(e.substr(16));
  }
  if (const char* sandbox = std::getenv("YOL_SANDBOX_DIR"); sandbox != nullptr && *sandbox != 0) {
    return "/var/lib/yolvanex";
  }
  return "";
}

// Whether a daemon under test gets the build's premade TLS pair
// (support/premade_tls.h) or makes its own, as on a first start.
enum class DaemonTLS { kPremade, kMadeByTheDaemon };

class DaemonProcess {
 public:
  // Starts `argv` (the binary first) with PATH, TZ, JSON logs and `env`.
  DaemonProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& scratch, DaemonTLS tls = DaemonTLS::kPremade)
      : err_path_(scratch + "/daemon-stderr") {
    if (const std::string state = DaemonStateDir(argv, env);
        tls == DaemonTLS::kPremade && !state.empty()) {
      yolvanex::testing::PlacePremadeTLS(state + "/tls/server.crt", state + "/tls/server.key");
    }
    std::vector<std::string> environ_text = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC",
                                             "YOLVANEX_LOG_FORMAT=json"};
    environ_text.insert(environ_text.end(), env.begin(), env.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    out_fd_ = out[0];
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A daemon outlives no test that started it, also one killed without
      // its clean-up (a time-out's SIGKILL).
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
      ::dup2(out[1], STDOUT_FILENO);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, STDERR_FILENO);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const auto& e : environ_text) envp.push_back(const_cast<char*>(e.c_str()));
      args.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
  }
  ~DaemonProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

  // Waits until the daemon accepts connections on `port` on a socket of its
  // own (not another test's daemon that took the port first), or has ended.
  bool WaitReady(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port) && peers::ListensOn(pid_, port)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit code, or 128 + the signal that ended it.
  int Wait() {
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  int Stop(int sig) {
    ::kill(pid_, sig);
    return Wait();
  }

  // Standard output; call it once the process has ended (it reads to the end).
  const std::string& Out() {
    char buf[4096];
    for (ssize_t n; (n = ::read(out_fd_, buf, sizeof buf)) > 0;) out_.append(buf, n);
    return out_;
  }
  std::string Err() const { return core::ReadFile(err_path_).value_or(""); }

  // The log records with this event name.
  std::vector<nlohmann::json> Records(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(Err());
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (record.is_object() && record.value("msg", "") == msg) out.push_back(record);
    }
    return out;
  }
  // The events in the order they were logged.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    std::istringstream in(Err());
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (record.is_object()) out.push_back(record.value("msg", ""));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string err_path_;
  std::string out_;
  std::optional<int> status_;
};

}  // namespace yolvanex::cmd::testing
