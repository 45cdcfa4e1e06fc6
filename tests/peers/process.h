#pragma once

// Starting and stopping the peer servers' processes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace yolvanex::peers {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

core::Result<Account> LookUp(const char* name);

// Starts `argv` (argv[0] an absolute path) in a process group of its own
// with its output appended to `log`, as `as` when given, with `extra_env`
// ("NAME=value") on top of this process's environment. The child is killed
// when the thread that called this ends: call it from the one that outlives
// the server (a fixture's, a host's main thread).
core::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log,
                          const Account* as, const std::vector<std::string>& extra_env = {});

// Spawn, waited for; a non-zero exit is an error naming the log.
core::Status RunToEnd(const std::vector<std::string>& argv, const std::string& log,
                      const Account* as);

// SIGTERM, then SIGKILL after 30 s; reaps it and sets pid to -1.
void StopPid(pid_t& pid);

// True once the child has ended (and is reaped).
bool Exited(pid_t pid);

// Waits until 127.0.0.1:`port` accepts connections, failing early when the
// child `pid` ends. `name` and `log` make the error say whom to blame.
core::Status WaitForPort(int port, pid_t& pid, const std::string& name, const std::string& log,
                         std::chrono::seconds limit = std::chrono::seconds(60));
// The same on another IPv4 address (127.0.0.2, or one of a private network
// namespace).
core::Status WaitForPort(const std::string& address, int port, pid_t& pid, const std::string& name,
                         const std::string& log,
                         std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace yolvanex::peers
