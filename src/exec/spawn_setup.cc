/*
 * Collects what posix_spawn applies in a new child. The constructor initialises the two library
 * objects and remembers which succeeded; Prepare and ChangeDir add to them and return false on
 * failure. File actions run in the child in the order they were added, so the sequence of calls
 * matters.
 */
#include "exec/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>

namespace yolvanex::exec {

SpawnSetup::SpawnSetup() {
  actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
}

SpawnSetup::~SpawnSetup() {
  if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
}

bool SpawnSetup::Prepare(int stdin_fd, int out_fd, int err_fd, bool own_group) {
  if (!actions_ok_ || !attr_ok_) return false;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  auto* a = &actions_;
  bool ok =
      (stdin_fd >= 0 ? ::posix_spawn_file_actions_adddup2(a, stdin_fd, 0)
                     : ::posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0)) == 0;
  ok = ok && ::posix_spawn_file_actions_adddup2(a, out_fd, 1) == 0;
  ok =
      ok && (err_fd >= 0 ? ::posix_spawn_file_actions_adddup2(a, err_fd, 2)
                         : ::posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0)) == 0;
  // Has to follow the dup2 actions: out_fd and err_fd are usually 3 or higher and must still be
  // open when they are copied.
  ok = ok && ::posix_spawn_file_actions_addclosefrom_np(a, 3) == 0;
  // Without these flags posix_spawn ignores the mask and the default set stored below.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    // Group 0 stands for the child's own pid.
    ok = ok && ::posix_spawnattr_setpgroup(&attr_, 0) == 0;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ok = ok && ::posix_spawnattr_setsigmask(&attr_, &none) == 0;
  ok = ok && ::posix_spawnattr_setsigdefault(&attr_, &all) == 0;
  ok = ok && ::posix_spawnattr_setflags(&attr_, flags) == 0;
  return ok;
}

bool SpawnSetup::ChangeDir(const char* dir) {
  return actions_ok_ && ::posix_spawn_file_actions_addchdir_np(&actions_, dir) == 0;
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  // The pointers go stale once `items` grows or one of its strings changes.
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace yolvanex::exec
