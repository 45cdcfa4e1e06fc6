/*
 * Lays overlays, empty directories and fake programs over host paths by mounting, so it must run
 * inside a private mount namespace. OverlayDir and Tree note in private_roots_ what they have
 * covered, and Overlay, MakeCreatable and Fake consult that list to avoid covering a place twice.
 * Fake and Tree reach a missing path through MakeCreatable, which overlays an ancestor that
 * exists. Paths are compared as plain text, so they should come in the form ResolvePath returns.
 * Failures end the process through Die, except that a failed copy into an overlay is only
 * reported.
 */
#include "host_view.h"

#include <fcntl.h>
#include <sys/mount.h>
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
#include <string_view>

namespace yolvanex::sandbox {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Strictly below: "/tmp/a" is below "/tmp", but "/tmp" itself is not, and neither is "/tmpfoo",
// whose character after the prefix is no slash.
bool IsBelow(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

// The part of PATH before its last slash: "/" for a path right below the root.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void MkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) Die("mkdir " + dir + ": " + ec.message());
}

void Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& options = "") {
  if (::mount(source.c_str(), target.c_str(), type, flags,
              options.empty() ? nullptr : options.c_str()) != 0) {
    Die("mount " + source + " on " + target + ": " + std::strerror(errno));
  }
}

// With `recursive`, the mounts below `source` come along; without it, only the file system at
// `source` itself shows at `target`.
void Bind(const std::string& source, const std::string& target, bool recursive) {
  Mount(source, target, nullptr, MS_BIND | (recursive ? MS_REC : 0));
}

// Runs ARGV (found through PATH) and tells whether it exited with 0.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execvp(args[0], args.data());
    // Not exit(), which would flush stdio buffers copied from the parent and run its exit
    // handlers. The status makes Run return false.
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mount points as /proc/self/mountinfo gives them (its fifth field), with the
// octal escapes of blanks and backslashes undone.
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    size_t start = 0;
    // Steps over four blanks to the fifth field: in "40 25 0:31 / /mnt rw" `start` ends at "/mnt".
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::string escaped = line.substr(start, line.find(' ', start) - start);
    std::string point;
    for (size_t i = 0; i < escaped.size(); ++i) {
      // "\040" is read as octal 40, which is 32, a blank. The three digits are skipped here and
      // the backslash by the loop's own step.
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        const std::string digits = escaped.substr(i + 1, 3);
        if (digits.find_first_not_of("01234567") == std::string::npos) {
          point += static_cast<char>(std::stoi(digits, nullptr, 8));
          i += 3;
          continue;
        }
      }
      point += escaped[i];
    }
    points.push_back(std::move(point));
  }
  return points;
}

}  // namespace

void Die(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s\n", what.c_str());
  std::exit(1);
}

std::string ResolvePath(const std::string& path) {
  std::error_code ec;
  // IsBelow and IsPrivate depend on this form. A trailing slash, as in "/srv/www/", is cut off
  // below, while "/" alone stays.
  std::string resolved = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
  if (ec) Die("resolve " + path + ": " + ec.message());
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  return resolved;
}

std::vector<std::string> ResolveSorted(const std::vector<std::string>& paths) {
  std::vector<std::string> resolved;
  for (const std::string& path : paths) resolved.push_back(ResolvePath(path));
  // std::unique drops only neighbouring repeats, so sorting comes first. It also puts a directory
  // ahead of the paths below it.
  std::sort(resolved.begin(), resolved.end());
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
  return resolved;
}

HostView::HostView(std::string scratch, std::vector<std::string> kept)
    : scratch_(std::move(scratch)), kept_(std::move(kept)) {}

bool HostView::IsPrivate(const std::string& path) const {
  return std::any_of(private_roots_.begin(), private_roots_.end(),
                     [&](const std::string& root) { return path == root || IsBelow(path, root); });
}

void HostView::OverlayDir(const std::string& dir, bool bind_back) {
  // Every call adds a root at its end, so the current count gives each overlay a directory of its
  // own. The upper and work directories share it because overlayfs wants both on one file system.
  const std::string base = scratch_ + "/overlay/" + std::to_string(private_roots_.size());
  const std::string upper = base + "/upper", work = base + "/work", stash = base + "/stash";
  MkdirAll(upper);
  MkdirAll(work);
  MkdirAll(stash);

  // Collected and stashed before the overlay is mounted: it covers these mounts, and its lower
  // layer does not show what is mounted below `dir`.
  std::vector<std::string> below;
  for (std::string& point : MountPoints()) {
    if (IsBelow(point, dir)) below.push_back(std::move(point));
  }
  // Only the outermost mounts need moving; a recursive bind carries the ones
  // below them.
  std::vector<std::string> top;
  // Of "/etc/a" and "/etc/a/b" only "/etc/a" is kept. A point listed twice, with one mount stacked
  // on another, is taken once.
  for (const std::string& point : below) {
    const bool nested = std::any_of(below.begin(), below.end(), [&](const std::string& other) {
      return IsBelow(point, other);
    });
    if (!nested && std::find(top.begin(), top.end(), point) == top.end()) top.push_back(point);
  }
  for (size_t i = 0; i < top.size(); ++i) {
    const std::string held = stash + "/" + std::to_string(i);
    // A bind needs a target of the same kind, a directory for a directory and a file for a file.
    if (IsDirectory(top[i])) {
      MkdirAll(held);
    } else {
      const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) Die("create " + held + ": " + std::strerror(errno));
      ::close(fd);
    }
    Bind(top[i], held, true);
  }
  // `dir` is both the lower layer and the mount point, so the old content shows through and
  // changes go to `upper`.
  Mount("overlay", dir, "overlay", 0,
        "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work);
  for (size_t i = 0; i < top.size(); ++i) {
    const std::string held = stash + "/" + std::to_string(i);
    if (bind_back) {
      Bind(held, top[i], true);
      continue;
    }
    // `top[i]` now names the bare mount point seen through the overlay, so cp writes to the upper
    // layer. The "/." copies a directory's content into it instead of nesting the directory
    // itself. The stash is needed no longer and is detached afterwards.
    const bool copied = IsDirectory(top[i]) ? Run({"cp", "-a", held + "/.", top[i] + "/"})
                                            : Run({"cp", "-a", held, top[i]});
    if (!copied)
      std::fprintf(stderr, "sandbox: could not copy %s into the overlay\n", top[i].c_str());
    ::umount2(held.c_str(), MNT_DETACH);
  }
  private_roots_.push_back(dir);
}

void HostView::MakeCreatable(const std::string& path) {
  // Climbs until something exists, at the latest "/". For "/srv/a/b" with only "/srv" present,
  // "/srv" gets the overlay.
  std::string dir = Parent(path);
  while (!Exists(dir)) dir = Parent(dir);
  if (!IsPrivate(dir)) OverlayDir(dir, /*bind_back=*/true);
}

void HostView::Overlay(const std::string& dir) {
  if (!IsDirectory(dir)) Die("overlay " + dir + " is not an existing directory");
  if (!IsPrivate(dir)) OverlayDir(dir, /*bind_back=*/false);
}

void HostView::Tree(const std::string& tree) {
  struct stat st;
  if (::stat(tree.c_str(), &st) != 0) {
    // Made inside private space, so it is already empty and the sandbox's own.
    MakeCreatable(tree);
    MkdirAll(tree);
    return;
  }
  if (!S_ISDIR(st.st_mode)) Die("managed tree " + tree + " is not a directory");
  // The checkout and the working directory stay visible through the tmpfs: a
  // checkout under /tmp must not vanish when /tmp becomes a managed tree.
  std::vector<std::pair<std::string, std::string>> held;
  for (const std::string& kept : kept_) {
    if (!IsBelow(kept, tree)) continue;
    const std::string hold = scratch_ + "/kept/" + std::to_string(held.size());
    MkdirAll(hold);
    // Must happen before the tmpfs is mounted, since afterwards `kept` would lead into the empty
    // tree.
    Bind(kept, hold, false);
    held.emplace_back(hold, kept);
  }
  // The directory keeps its mode: a private /tmp stays world-writable and
  // sticky, as the services writing there expect.
  char mode[16];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 041777 becomes
  // "mode=1777".
  std::snprintf(mode, sizeof mode, "mode=%o", st.st_mode & 07777);
  Mount("sandbox", tree, "tmpfs", 0, mode);
  for (const auto& [hold, kept] : held) {
    // The new tmpfs is empty, so the mount point and the directories leading to it have to be made
    // again.
    MkdirAll(kept);
    Bind(hold, kept, false);
  }
  private_roots_.push_back(tree);
}

void HostView::Fake(const std::string& program, const std::string& wrapper) {
  if (struct stat st; !IsPrivate(program) && ::stat(program.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) Die("cannot fake " + program + ": not a regular file");
    // The bind only covers the host's file and leaves its content alone. It needs an existing
    // target, hence the other way for a missing program.
    Bind(wrapper, program, false);
    return;
  }
  MakeCreatable(program);
  MkdirAll(Parent(program));
  // copy_file refuses an existing target, so an old file or a dangling link goes first. ENOENT is
  // the usual case of a program that was missing.
  if (::unlink(program.c_str()) != 0 && errno != ENOENT) {
    Die("remove " + program + ": " + std::strerror(errno));
  }
  std::error_code ec;
  fs::copy_file(wrapper, program, ec);
  if (ec) Die("copy the fake to " + program + ": " + ec.message());
}

}  // namespace yolvanex::sandbox
