// Runs a command in a private mount namespace in which the program's fixed
// host paths are scratch space: every managed tree starts empty, and recording
// fakes stand at named programs' absolute paths. Nothing done inside reaches
// the host (README.md in this folder).
//
//   yol_sandbox_run [--tree DIR]... [--overlay DIR]... [--fake PROGRAM]... [--fake-bin FILE]
//                   [--net] [--] COMMAND [ARG]...
//
// The command finds the sandbox's state directory (fake answers, call log) in
// $YOL_SANDBOX_DIR, and the host's view of the file system under
// /proc/$YOL_SANDBOX_HOST_PID/root. The state lives under
// $YOL_SANDBOX_STATE_ROOT (default /dev/shm), not under /tmp, so that /tmp and
// /var/tmp can be managed trees. --net adds a private network namespace with
// only loopback, up. Exit status 77 means the machine does not permit the
// namespaces asked for and the command did not run.
//
// It is a program rather than a script because every test case starts one:
// laid with a shell and mount(8), a sandbox cost some three quarters of a
// second of CPU before the case began.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_view.h"

namespace {

using yolvanex::sandbox::Die;
using yolvanex::sandbox::HostView;
using yolvanex::sandbox::ResolvePath;
using yolvanex::sandbox::ResolveSorted;

constexpr int kSkipped = 77;

// Trees the program writes under; each test may add its own with --tree.
const char* const kDefaultTrees[] = {
    "/etc/yolvanex", "/etc/yolvanex-mail", "/etc/systemd/system",
    "/srv/yolvanex", "/var/lib/yolvanex",  "/var/www/yolvanex-default",
    "/run/yolvanex", "/usr/local/lsws",    "/opt/yolvanex",
};

struct Options {
  std::vector<std::string> trees{std::begin(kDefaultTrees), std::end(kDefaultTrees)};
  std::vector<std::string> overlays;
  std::vector<std::string> fakes;
  std::string fake_bin;
  bool net = false;
  std::vector<std::string> command;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: yol_sandbox_run [--tree DIR]... [--overlay DIR]... [--fake PROGRAM]... "
               "[--fake-bin FILE] [--net] [--] COMMAND [ARG]...\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  if (const char* fake = std::getenv("YOL_SANDBOX_FAKE")) o.fake_bin = fake;
  int i = 1;
  auto value = [&]() -> std::string {
    if (i + 1 >= argc) Usage();
    i += 2;
    return argv[i - 1];
  };
  while (i < argc) {
    const std::string arg = argv[i];
    if (arg == "--tree") {
      o.trees.push_back(value());
    } else if (arg == "--overlay") {
      o.overlays.push_back(value());
    } else if (arg == "--fake") {
      o.fakes.push_back(value());
    } else if (arg == "--fake-bin") {
      o.fake_bin = value();
    } else if (arg == "--net") {
      o.net = true;
      ++i;
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.starts_with("-")) {
      Usage();
    } else {
      break;
    }
  }
  o.command.assign(argv + i, argv + argc);
  if (o.command.empty()) Usage();
  for (const auto* list : {&o.trees, &o.overlays, &o.fakes}) {
    for (const std::string& path : *list) {
      if (!path.starts_with("/")) Die("not an absolute path: " + path);
    }
  }
  return o;
}

[[noreturn]] void Exec(const std::vector<std::string>& command) {
  std::vector<char*> args;
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  const int err = errno;
  std::fprintf(stderr, "sandbox: run %s: %s\n", args[0], std::strerror(err));
  std::exit(err == ENOENT ? 127 : 126);
}

// A fresh network namespace has loopback down; daemons under test bind it.
bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq req {};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Writes the file a fake's path shows: it tells the fake its state
// directory and the path it was called by without relying on the caller's
// environment. Most often it is an interpreter line, so that a faked call
// costs one program start and not two; a path with blanks in it, or too long
// for the kernel's line, needs the shell instead.
void WriteFakeWrapper(const std::string& wrapper, const std::string& fake_bin,
                      const std::string& state) {
  constexpr size_t kInterpreterLineMax = 255;
  const std::string line = "#!" + fake_bin + " " + state + "\n";
  const bool plain = (fake_bin + state).find_first_of(" \t\n") == std::string::npos;
  std::ofstream out(wrapper);
  if (plain && line.size() <= kInterpreterLineMax) {
    out << line;
  } else {
    out << "#!/bin/sh\nexec " << Quoted(fake_bin) << ' ' << Quoted(state) << " \"$0\" \"$@\"\n";
  }
  out.close();
  if (!out || ::chmod(wrapper.c_str(), 0755) != 0) {
    Die("write the fakes' wrapper " + wrapper + ": " + std::strerror(errno));
  }
}

// The checkout (the tests' binaries, their fixtures, this program) and the
// working directory stay visible through any tree laid over them. All are
// taken before anything is mounted.
std::vector<std::string> KeptPaths() {
  std::vector<std::string> kept{ResolvePath(YOL_SANDBOX_SOURCE_DIR)};
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::string cwd = std::filesystem::current_path(ec);
  for (const std::string& path : {self, cwd}) {
    if (!path.empty() && std::find(kept.begin(), kept.end(), path) == kept.end()) {
      kept.push_back(path);
    }
  }
  return kept;
}

// In the child, in its new namespaces: lays the host view and becomes the
// command.
[[noreturn]] void Inside(const Options& o, const std::string& state) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die(std::string("make / private: ") + std::strerror(errno));
  }
  if (o.net && !LoopbackUp()) Die("cannot bring up loopback in the private network namespace");
  const std::string scratch = state + "/.scratch";
  if (::mount("sandbox-scratch", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    Die("mount the scratch tmpfs on " + scratch + ": " + std::strerror(errno));
  }
  HostView view(scratch, KeptPaths());
  // Overlays come first, outermost first (they are sorted), so that managed
  // trees and fakes below them land in the overlay.
  for (const std::string& dir : o.overlays) view.Overlay(dir);
  for (const std::string& tree : o.trees) view.Tree(tree);
  if (!o.fakes.empty()) {
    // Each fake has a file of its own, so that a test may change one (make
    // it not executable, say) and leave the others as they are. The fake
    // learns the name a test gave it from the path it stands at.
    const std::string wrappers = scratch + "/fakes";
    if (::mkdir(wrappers.c_str(), 0755) != 0) {
      Die("mkdir " + wrappers + ": " + std::strerror(errno));
    }
    std::ofstream names(state + "/fakes");
    for (size_t n = 0; n < o.fakes.size(); ++n) {
      const std::string wrapper = wrappers + "/" + std::to_string(n);
      const std::string path = ResolvePath(o.fakes[n]);
      WriteFakeWrapper(wrapper, o.fake_bin, state);
      view.Fake(path, wrapper);
      names << path << '\t' << o.fakes[n] << '\n';
    }
    names.close();
    if (!names) Die("write " + state + "/fakes");
  }
  Exec(o.command);
}

pid_t command_pid = -1;

// A signal to the sandbox goes to its command; the sandbox then still
// removes its state.
void Forward(int signo) {
  if (command_pid > 0) ::kill(command_pid, signo);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);

  // Listing a test binary's cases runs none of them, and must work where the
  // sandbox cannot, so that those cases can still be reported as skipped.
  for (const std::string& arg : o.command) {
    if (arg == "--gtest_list_tests") Exec(o.command);
  }

  if (!o.fakes.empty()) {
    if (o.fake_bin.empty()) Die("--fake needs --fake-bin (or YOL_SANDBOX_FAKE)");
    std::error_code ec;
    const std::string fake_bin = std::filesystem::canonical(o.fake_bin, ec);
    if (ec) Die("fake program " + o.fake_bin + ": " + ec.message());
    if (::access(fake_bin.c_str(), X_OK) != 0) {
      Die("fake program " + fake_bin + " is not executable");
    }
    o.fake_bin = fake_bin;
  }
  // Every path is resolved once, before anything is mounted.
  o.trees = ResolveSorted(o.trees);
  o.overlays = ResolveSorted(o.overlays);

  // The state is shared by the fakes and the command, so no tree or overlay
  // may cover it: a tmpfs laid over its directory would hide it from both.
  const char* root_env = std::getenv("YOL_SANDBOX_STATE_ROOT");
  const std::string state_root = ResolvePath(root_env && *root_env ? root_env : "/dev/shm");
  if (!std::filesystem::is_directory(state_root)) {
    Die("state root " + state_root + " is not a directory (set YOL_SANDBOX_STATE_ROOT)");
  }
  std::vector<std::string> covering = o.trees;
  covering.insert(covering.end(), o.overlays.begin(), o.overlays.end());
  for (const std::string& p : covering) {
    if (p == "/" || state_root == p || state_root.starts_with(p + "/")) {
      Die(p + " would cover the sandbox's state under " + state_root +
          " (set YOL_SANDBOX_STATE_ROOT)");
    }
  }

  std::string state = state_root + "/yol-sandbox.XXXXXX";
  if (::mkdtemp(state.data()) == nullptr) Die("make a state directory under " + state_root);
  const std::string scratch = state + "/.scratch";
  if (::mkdir(scratch.c_str(), 0700) != 0) Die("mkdir " + scratch + ": " + std::strerror(errno));

  const std::string host_pid = std::to_string(::getpid());
  const int namespaces = CLONE_NEWNS | (o.net ? CLONE_NEWNET : 0);
  std::fflush(nullptr);
  command_pid = ::fork();
  if (command_pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (command_pid == 0) {
    // Killed with us (a time-out's SIGKILL leaves us no time to forward it),
    // the command does not go on changing a sandbox nobody watches.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      Die(std::string("set the parent-death signal: ") + std::strerror(errno));
    }
    if (std::to_string(::getppid()) != host_pid) _exit(1);
    if (::unshare(namespaces) != 0) {
      std::fprintf(stderr, "sandbox: mount%s namespaces are not permitted here; skipped\n",
                   o.net ? " net" : "");
      _exit(kSkipped);
    }
    ::setenv("YOL_SANDBOX_DIR", state.c_str(), 1);
    ::setenv("YOL_SANDBOX_HOST_PID", host_pid.c_str(), 1);
    Inside(o, state);
  }
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signo, Forward);

  int status = 0;
  while (::waitpid(command_pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
