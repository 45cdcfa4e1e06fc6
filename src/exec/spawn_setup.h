#pragma once

// The spawn attributes and file actions every child of ours starts with: its
// three standard streams and nothing else inherited, a clear signal mask and
// default dispositions (we ignore SIGPIPE ourselves; a child must not
// inherit that).

#include <spawn.h>

#include <string>
#include <vector>

namespace yolvanex::exec {

class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin_fd < 0 opens /dev/null for reading; err_fd < 0 sends standard
  // error to /dev/null. With own_group the child leads a process group of
  // its own, so that its whole tree can be killed at once. False when the
  // library could not record the setup.
  bool Prepare(int stdin_fd, int out_fd, int err_fd, bool own_group);
  // The child starts in `dir` (kept by reference: it must outlive the spawn).
  // False when the library could not record it.
  bool ChangeDir(const char* dir);

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// The argv or envp form posix_spawn takes: pointers into `items` (which must
// outlive the spawn), then a null pointer.
std::vector<char*> CStrings(std::vector<std::string>& items);

}  // namespace yolvanex::exec
