// The recording fake that the sandbox (yol_sandbox_run) puts over a host
// program. It is started as
//
//   yol_sandbox_fake STATE_DIR PROGRAM [ARG]...
//
// by the interpreter line at the faked program's path, which names STATE_DIR
// (the kernel adds PROGRAM, the path the program was called by). It logs the
// call as one JSON line to STATE_DIR/calls.jsonl and answers from
// STATE_DIR/script.json (see README.md in this folder). It uses nothing of
// the product so that a fault there can never change what a fake reports.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

constexpr int kFakeFailed = 125;  // the fake itself could not do its job

[[noreturn]] void Fail(const std::string& program, const std::string& what) {
  std::fprintf(stderr, "sandbox fake %s: %s\n", program.c_str(), what.c_str());
  std::exit(kFakeFailed);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serialises the fakes of one sandbox: answers that are used up must be taken
// by exactly one caller, and log lines must not interleave.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& dir) {
    fd_ = open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StateLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool PrefixMatches(const Json& want, const std::vector<std::string>& args) {
  if (!want.is_array() || want.size() > args.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].is_string() || want[i].get<std::string>() != args[i]) return false;
  }
  return true;
}

// Picks the first rule for the program whose "args" prefix matches, and uses
// up one of its "times" when it has a count. Returns an empty object (exit 0,
// no output) when nothing matches.
Json TakeAnswer(const std::filesystem::path& dir, Json& script, const std::string& program,
                const std::vector<std::string>& args) {
  if (!script.is_object() || !script.contains("answers")) return Json::object();
  Json& answers = script["answers"];
  if (!answers.is_object() || !answers.contains(program)) return Json::object();
  Json& rules = answers[program];
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it->contains("args") && !PrefixMatches((*it)["args"], args)) continue;
    Json answer = *it;
    if (it->contains("times")) {
      int left = (*it)["times"].get<int>() - 1;
      if (left <= 0) {
        rules.erase(it);
      } else {
        (*it)["times"] = left;
      }
      auto tmp = dir / "script.json.tmp";
      std::ofstream(tmp, std::ios::binary | std::ios::trunc) << script.dump(2);
      std::filesystem::rename(tmp, dir / "script.json");
    }
    return answer;
  }
  return Json::object();
}

// Binds and listens on the Unix socket at `path`; a socket file left there
// by an earlier listener is replaced, as a restarted daemon would.
int BindSocket(const std::string& program, const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) Fail(program, "socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0) {
    Fail(program, "socket " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// Serves the bound socket `fd` from a detached process that accepts and
// closes every connection. It keeps no descriptor of its caller (so nothing
// waits for it to end) and ends when the sandbox's state directory is gone,
// its socket file has been removed or replaced, or the sandbox's own process
// has ended (killed, it removed no state directory).
void ServeDetached(const std::string& program, const std::filesystem::path& dir,
                   const std::string& path, int fd) {
  struct stat own;
  if (stat(path.c_str(), &own) != 0) Fail(program, "stat " + path + ": " + std::strerror(errno));
  pid_t child = fork();
  if (child < 0) Fail(program, std::string("fork: ") + std::strerror(errno));
  if (child > 0) {
    close(fd);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(program, "listener did not start");
    return;
  }
  // A session of its own: a caller that kills its command's process group
  // does not end the listener with it.
  setsid();
  const char* sandbox_pid_env = std::getenv("YOL_SANDBOX_HOST_PID");
  const pid_t sandbox_pid = sandbox_pid_env ? static_cast<pid_t>(std::atoi(sandbox_pid_env)) : 0;
  pid_t listener = fork();
  if (listener != 0) _exit(listener < 0 ? 1 : 0);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int std_fd = 0; std_fd <= 2; ++std_fd) dup2(null, std_fd);
  if (fd > 3) close_range(3, static_cast<unsigned>(fd) - 1, 0);
  close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  for (;;) {
    struct stat now;
    if (stat(dir.c_str(), &now) != 0) _exit(0);
    if (sandbox_pid > 0 && kill(sandbox_pid, 0) != 0 && errno == ESRCH) _exit(0);
    if (stat(path.c_str(), &now) != 0 || now.st_ino != own.st_ino || now.st_dev != own.st_dev) {
      _exit(0);
    }
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 200) > 0) {
      int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) close(conn);
    }
  }
}

void RunCommand(const std::string& program, const Json& argv_json) {
  std::vector<std::string> argv = argv_json.get<std::vector<std::string>>();
  if (argv.empty()) Fail(program, "empty run effect");
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  if (int rc = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ); rc != 0) {
    Fail(program, "run " + argv[0] + ": " + std::strerror(rc));
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(program, "run " + argv[0] + " failed");
}

void ApplyEffects(const std::string& program, const std::filesystem::path& dir,
                  const Json& effects) {
  for (const Json& effect : effects) {
    if (effect.contains("write")) {
      auto path = effect["write"].get<std::string>();
      auto mode = effect.value("mode", 0644);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
      if (fd < 0 || !WriteAll(fd, effect.value("data", std::string()))) {
        Fail(program, "write " + path + ": " + std::strerror(errno));
      }
      fchmod(fd, static_cast<mode_t>(mode));
      close(fd);
    } else if (effect.contains("socket")) {
      // The socket file stays after the fake exits, but nobody answers it.
      close(BindSocket(program, effect["socket"].get<std::string>(), 1));
    } else if (effect.contains("listen")) {
      auto path = effect["listen"].get<std::string>();
      ServeDetached(program, dir, path, BindSocket(program, path, 16));
    } else if (effect.contains("run")) {
      RunCommand(program, effect["run"]);
    } else {
      Fail(program, "unknown effect " + effect.dump());
    }
  }
}

// The name a test gave the fake that PROGRAM (the path it was called by)
// leads to, from STATE_DIR/fakes ("<path it stands at>\t<name>" lines): a
// fake at /usr/bin/systemctl called as /bin/systemctl is still
// /usr/bin/systemctl.
std::string FakeName(const std::filesystem::path& dir, const std::string& program) {
  char resolved[PATH_MAX];
  if (::realpath(program.c_str(), resolved) == nullptr) return program;
  std::istringstream names(ReadFile(dir / "fakes").value_or(""));
  for (std::string line; std::getline(names, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.compare(0, tab, resolved) == 0)
      return line.substr(tab + 1);
  }
  return program;
}

int Run(int argc, char** argv) {
  const std::filesystem::path dir = argv[1];
  const std::string program = FakeName(dir, argv[2]);
  std::vector<std::string> args(argv + 3, argv + argc);

  // A terminal is never a caller's input; reading it would only hang.
  std::string input = isatty(STDIN_FILENO) ? std::string() : ReadAll(STDIN_FILENO);

  Json answer;
  {
    StateLock lock(dir);
    if (!lock.ok()) Fail(program, "lock " + dir.string() + ": " + std::strerror(errno));

    Json script = Json::object();
    if (auto text = ReadFile(dir / "script.json")) {
      script = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (script.is_discarded()) Fail(program, "script.json is not valid JSON");
    }

    Json call = Json::object();
    call["program"] = program;
    Json call_argv = Json::array({program});
    for (const auto& a : args) call_argv.push_back(a);
    call["argv"] = std::move(call_argv);
    call["stdin"] = input;
    Json env = Json::object();
    if (script.contains("env")) {
      for (const auto& name : script["env"]) {
        if (const char* value = getenv(name.get<std::string>().c_str())) {
          env[name.get<std::string>()] = value;
        }
      }
    }
    call["env"] = std::move(env);
    std::error_code ec;
    call["cwd"] = std::filesystem::current_path(ec).string();

    // Byte strings that are not UTF-8 are logged with U+FFFD in their place.
    std::string line = call.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    int log = open((dir / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0 || !WriteAll(log, line)) Fail(program, "log: " + std::string(std::strerror(errno)));
    close(log);

    answer = TakeAnswer(dir, script, program, args);
  }

  if (answer.contains("effects")) ApplyEffects(program, dir, answer["effects"]);
  if (!WriteAll(STDOUT_FILENO, answer.value("stdout", std::string()))) return kFakeFailed;
  if (!WriteAll(STDERR_FILENO, answer.value("stderr", std::string()))) return kFakeFailed;
  return answer.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: yol_sandbox_fake STATE_DIR PROGRAM [ARG]...\n");
    return kFakeFailed;
  }
  // A caller that dropped only its effective ids (a test of what a non-root
  // daemon runs) must still reach the state, which is root's: the fake takes
  // its real ids back, as a shell started with differing ids does.
  if ((getegid() != getgid() && setegid(getgid()) != 0) ||
      (geteuid() != getuid() && seteuid(getuid()) != 0)) {
    Fail(argv[2], std::string("take back the real user and group ids: ") + std::strerror(errno));
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // A script of the wrong shape is the test's fault; say so instead of aborting.
    Fail(argv[2], e.what());
  }
}
