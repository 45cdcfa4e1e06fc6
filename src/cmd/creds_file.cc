/*
 * Renders the first administrator's credentials as commented text and stores them once under the
 * state directory. writeInitialAdminCreds makes the directory, returns early when the file's name
 * is already taken, and otherwise hands the text to CreateExclusive, whose hard link keeps two
 * simultaneous starts from overwriting each other.
 */
#include "cmd/creds_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/gotime.h"
#include "core/paths.h"
#include "core/random.h"

namespace yolvanex::cmd {

namespace {

// Puts `data` at `path` with `mode` only if nothing is there, and never a
// partial file: the content goes to a temporary file first, which is then
// hard-linked into place (a link, unlike a rename, refuses to replace).
core::Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits in the target's own directory because a hard link cannot cross file
  // systems; the process id and a random number keep concurrent writers apart.
  std::string tmp = core::path::Join(
      core::path::Dir(path), ".tmp-" + core::path::Base(path) + "-" + std::to_string(::getpid()) +
                                 "-" + std::to_string(core::RandomUniform(1u << 30)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return core::Fail(core::PathError("open", tmp, errno));
  // Each caller builds its error before this runs, so the cleanup calls cannot disturb the errno
  // being reported.
  auto fail = [&](core::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(std::move(err));
  };
  // The umask may have cut the mode given to open; fchmod sets it exactly.
  if (::fchmod(fd, mode) != 0) return fail(core::PathError("chmod", tmp, errno));
  if (auto st = core::WriteAll(fd, data, tmp); !st) return fail(st.error());
  // Synced before linking, so that after a crash the final name does not point at content that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(core::PathError("sync", tmp, errno));
  int rc = ::close(fd);
  // Marks the descriptor as gone, so that fail does not close a number another thread may have
  // been given since.
  fd = -1;
  if (rc != 0) return fail(core::PathError("close", tmp, errno));
  // EEXIST counts as success: another writer came first, its file stays, and only the temporary
  // name is removed.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return fail(core::PathError("link", path, errno));
  }
  ::unlink(tmp.c_str());
  return core::Ok();
}

}  // namespace

std::string InitialCredsText(std::string_view username, std::string_view password, bool development,
                             const core::Time& now) {
  std::string text;
  text +=
      "# yolVanex initial admin credentials — created " + core::FormatRFC3339Local(now, 0) + "\n";
  text += "# Delete this file after you change the password.\n";
  text += "#\n";
  text += "#   Username: " + std::string(username) + "\n";
  text += "#   Password: " + std::string(password) + "\n";
  text += "#\n";
  text += "# Or reset anytime with:  sudo adminPass <new_password>\n";
  if (development) {
    const std::string rule = "# " + std::string(66, '#') + "\n";
    text += "\n";
    text += rule;
    text += "# WARNING — DEV-ONLY static password. DO NOT COPY THIS CRED FILE TO PRODUCTION.\n";
    text += rule;
  }
  return text;
}

core::Result<std::string> writeInitialAdminCreds(std::string_view state_dir,
                                                 std::string_view username,
                                                 std::string_view password, bool development,
                                                 const core::Clock& clock) {
  if (auto st = core::MkdirAll(state_dir, 0755); !st) {
    return core::Fail("mkdir state dir: {}", st.error());
  }
  std::string path = core::path::Join(state_dir, kInitialCredsFile);
  struct stat st {};
  // lstat looks at the name itself, so a dangling symbolic link also counts as present and is left
  // alone.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return path;
  auto written =
      CreateExclusive(path, InitialCredsText(username, password, development, clock.Now()), 0600);
  if (!written) return core::Fail("write creds file: {}", written.error());
  return path;
}

}  // namespace yolvanex::cmd
