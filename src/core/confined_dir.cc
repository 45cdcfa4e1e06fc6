/*
 * Opens, changes and removes entries below an already opened directory. OpenBeneath resolves a
 * path in one openat2 call, or element by element where the kernel lacks it. Most ConfinedDir
 * methods open the parent directory first and then act on the last name relative to that
 * descriptor; others open the entry itself and work through the descriptor. Either way a path is
 * not resolved a second time from the top, so a directory renamed or replaced meanwhile cannot
 * redirect the operation. The `shown` strings serve only the error messages.
 */
#include "core/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/paths.h"

namespace yolvanex::core {
namespace {

// A directory that keeps gaining entries while it is emptied is given up on
// after this many passes rather than chased for ever.
constexpr int kEmptyingPasses = 8;

// The NO_SYMLINKS bit also tells OpenBeneath that it may fall back on the walk, which can follow
// no link.
constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Set once the kernel has said it has no openat2.
std::atomic<bool> no_openat2{false};

// Runs the call again while a signal interrupts it.
template <typename Call>
auto Retry(Call&& call) {
  // The result comes back with errno as the last call left it, so a caller has to read errno
  // before doing anything else.
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Go's *LinkError text: "<op> <old> <new>: <errno text>".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(err)), KindForErrno(err), err);
}

// A failure of resolving `shown` reported as the operation `op` on it.
Error AsPathError(const Error& err, std::string_view op, std::string_view shown) {
  // An error without an errno did not come from a system call and is passed on unchanged.
  return err.sys_errno() != 0 ? PathError(op, shown, err.sys_errno()) : err;
}

// The names in the directory, "." and ".." left out.
Result<std::vector<std::string>> ListNames(const Fd& dir, std::string_view shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it. Working on a duplicate
  // leaves `dir` open for the caller, who still removes children through it.
  int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(PathError("open", shown, errno));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    // Saved before close, which may overwrite errno. The copy has to be closed here because a
    // failed fdopendir does not take it over.
    int err = errno;
    ::close(copy);
    return std::unexpected(PathError("open", shown, err));
  }
  // The duplicate shares the file offset: start from the top on every pass.
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(PathError("readdirent", shown, err));
  return names;
}

// Empties the directory and then removes it, calling RemoveAllAt for each child, which comes back
// here for subdirectories. An entry added after the listing makes the final removal fail, and the
// next pass picks it up. `unlink_errno` is what the plain unlink of `name` answered.
Status RemoveDirectoryAt(const Fd& parent, const std::string& name, const std::string& path,
                         int unlink_errno) {
  for (int pass = 0; pass < kEmptyingPasses; ++pass) {
    Fd dir(Retry([&] {
      // O_NOFOLLOW keeps a link that was swapped in for the directory from leading the removal
      // into its target.
      return ::openat(parent.get(), name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }));
    if (!dir.open()) {
      if (errno == ENOENT) return Ok();
      // Not a directory after all (a file that refused unlinking, or one
      // swapped in meanwhile): report what unlinking said.
      if (errno == ENOTDIR || errno == ELOOP) {
        // One more try, as a file or link that took the directory's place meanwhile can be
        // unlinked by now.
        if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
        return std::unexpected(PathError("unlinkat", path, unlink_errno));
      }
      return std::unexpected(PathError("open", path, errno));
    }
    auto names = ListNames(dir, path);
    if (!names) return std::unexpected(names.error());
    // Each level of nesting keeps its descriptor open during the recursion. The first child that
    // fails ends the whole removal, and what was deleted before it stays deleted.
    for (const std::string& child : *names) {
      if (auto st = RemoveAllAt(dir, child, path); !st) return st;
    }
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
    // POSIX allows either errno for a directory that still has entries. Only these two lead to
    // another pass.
    if (errno != ENOTEMPTY && errno != EEXIST) {
      return std::unexpected(PathError("unlinkat", path, errno));
    }
  }
  return std::unexpected(PathError("unlinkat", path, ENOTEMPTY));
}

// True when `name` in `dir` is a symbolic link; used to tell a link from a
// file where O_DIRECTORY|O_NOFOLLOW answers ENOTDIR for both.
bool IsLinkAt(int dir, const char* name) {
  // A failed lookup counts as "not a link", which leaves the caller with its original error.
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Splits `rel` into the directory part ("." when none) and its last element.
std::pair<std::string, std::string> SplitLast(std::string_view rel) {
  while (rel.size() > 1 && rel.ends_with('/')) rel.remove_suffix(1);
  // "a/b/c/" has lost its final slash by now and gives "a/b" and "c". Both "c" and "/c" give "."
  // and "c", so a leading slash still means the confined root.
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(rel)};
  std::string_view dir = rel.substr(0, slash);
  return {dir.empty() ? std::string(".") : std::string(dir), std::string(rel.substr(slash + 1))};
}

// ENODATA, a missing attribute, is told apart like a missing file.
Error MissingAttributeIsNotExist(Error err, int sys_errno) {
  return sys_errno == ENODATA ? err.WithKind(ErrorKind::kNotExist) : err;
}

// Only these spellings count as the root. Another one, such as "./.", is refused by OpenParent
// because its last element is ".".
bool NamesRoot(std::string_view rel) { return rel.empty() || rel == "." || rel == "./"; }

}  // namespace

// Opens one element after another, each relative to the descriptor of the one before and with
// O_NOFOLLOW, so a link at any level is refused.
Result<Fd> OpenBeneathByWalk(const Fd& root, std::string_view relative, int flags,
                             std::string_view shown) {
  if (path::HasNul(relative)) return std::unexpected(PathError("open", shown, EINVAL));
  std::vector<std::string> elements;
  // Empty and "." elements are dropped: "a//./b/" leaves "a" and "b". The loop also runs with
  // start equal to the size, and ends because start then goes one past it.
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view element = relative.substr(start, slash - start);
    if (!element.empty() && element != ".") elements.emplace_back(element);
    start = slash + 1;
  }
  // The path named the root itself; opening "." gives a new descriptor with the caller's flags.
  if (elements.empty()) elements.emplace_back(".");
  const int last_flags = flags | O_NOFOLLOW | O_CLOEXEC;
  Fd walked;
  int dir = root.get();
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string& element = elements[i];
    // Refused wherever it stands, even in "a/../b", with the errno that openat2 uses for a path
    // leaving its root.
    if (element == "..") return std::unexpected(PathError("open", shown, EXDEV));
    const bool last = i + 1 == elements.size();
    // O_PATH needs no read permission on the directories in between. The caller's flags apply to
    // the last element only.
    const int element_flags = last ? last_flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(Retry([&] { return ::openat(dir, element.c_str(), element_flags); }));
    if (!next.open()) {
      int err = errno;
      // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a link; it is reported as ELOOP, as
      // openat2 does when links are forbidden.
      if (err == ENOTDIR && IsLinkAt(dir, element.c_str())) err = ELOOP;
      return std::unexpected(PathError("open", shown, err));
    }
    // O_PATH|O_NOFOLLOW hands out the link itself.
    if (element_flags & O_PATH) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return std::unexpected(PathError("open", shown, errno));
      if (S_ISLNK(st.st_mode)) return std::unexpected(PathError("open", shown, ELOOP));
    }
    walked = std::move(next);
    // Taken again after each move, since `dir` is only a borrowed number and the descriptor now
    // belongs to `walked`.
    dir = walked.get();
  }
  return walked;
}

// Resolves the path in one system call. RESOLVE_BENEATH is added whatever the caller passes, so an
// absolute path or one that climbs above `root` fails.
Result<Fd> OpenBeneath(const Fd& root, std::string_view relative, int flags, uint64_t resolve,
                       std::string_view shown) {
  if (path::HasNul(relative)) return std::unexpected(PathError("open", shown, EINVAL));
  // The walk refuses every link, so it can replace openat2 only for callers who asked for that.
  // Others get ENOSYS as an error.
  const bool refuse_links = (resolve & RESOLVE_NO_SYMLINKS) != 0;
  if (refuse_links && no_openat2.load(std::memory_order_relaxed)) {
    return OpenBeneathByWalk(root, relative, flags, shown);
  }
  // openat2 answers ENOENT for an empty path, so the root has to be spelled ".".
  const std::string name = relative.empty() ? std::string(".") : std::string(relative);
  // Zeroed because openat2 rejects a mode given without a creating flag.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | resolve;
  long fd =
      Retry([&] { return ::syscall(SYS_openat2, root.get(), name.c_str(), &how, sizeof how); });
  if (fd < 0 && errno == ENOSYS && refuse_links) {
    // Later calls skip the failing system call. Relaxed order is enough: the flag guards no other
    // data, and a thread that misses it just tries once more.
    no_openat2.store(true, std::memory_order_relaxed);
    return OpenBeneathByWalk(root, relative, flags, shown);
  }
  if (fd < 0) return std::unexpected(PathError("open", shown, errno));
  return Fd(static_cast<int>(fd));
}

Result<Fd> OpenDirNoLinks(std::string_view dir) {
  Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.open()) return std::unexpected(PathError("open", "/", errno));
  if (dir == "/") return root;
  if (!path::IsAbs(dir)) return std::unexpected(PathError("open", dir, EINVAL));
  // The leading slash is cut off because an absolute path would be refused under RESOLVE_BENEATH.
  return OpenBeneath(root, dir.substr(1), O_PATH | O_DIRECTORY, kNoLinks, dir);
}

// Walks by hand, since a missing directory has to be made before the next element can be opened in
// it. The path must already be clean, so no element is "..". For "/" the loop does not run and the
// root's descriptor is returned.
Result<Fd> OpenOrMakeDirNoLinks(std::string_view path, mode_t mode) {
  if (!path::IsAbs(path) || path::Clean(path) != path || path::HasNul(path)) {
    return Fail(PathError("open", path, EINVAL));
  }
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return Fail(PathError("open", "/", errno));
  std::string walked;
  // For "/a/b" the first round has name "a", rest "b" and walked "/a"; the second has name "b", an
  // empty rest and walked "/a/b".
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    walked += "/" + name;
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(Retry([&] { return ::openat(dir.get(), name.c_str(), kFlags); }));
    if (!next.open() && errno == ENOENT) {
      // EEXIST means that someone else made the entry since the open; the next open takes it and
      // the type check below still applies. `mode`, less the umask, goes only to directories made
      // here; existing ones keep theirs.
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", walked, errno));
      }
      next.Reset(Retry([&] { return ::openat(dir.get(), name.c_str(), kFlags); }));
    }
    struct stat st {};
    if (!next.open()) {
      // ENOTDIR and ELOOP mean that something other than a directory stands there, and they go on
      // to the refusal below.
      if (errno != ENOTDIR && errno != ELOOP) return Fail(PathError("open", walked, errno));
    } else if (::fstat(next.get(), &st) != 0) {
      return Fail(PathError("stat", walked, errno));
    }
    // O_PATH|O_NOFOLLOW opens a link itself: it is refused here too.
    if (!next.open() || !S_ISDIR(st.st_mode)) return Fail("unsafe directory ancestor: {}", walked);
    dir = std::move(next);
  }
  return dir;
}

// Accepts a single name only, so the entry lies directly in `parent`. A link is opened as itself,
// and O_PATH neither needs read permission nor blocks on a named pipe.
Result<Fd> OpenEntryAt(const Fd& parent, std::string_view name_view, std::string_view shown) {
  const std::string name(name_view);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      path::HasNul(name)) {
    return Fail(PathError("open", shown, EINVAL));
  }
  Fd fd(
      Retry([&] { return ::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.open()) return Fail(PathError("open", shown, errno));
  return fd;
}

// For calls that take no O_PATH descriptor, such as chmod and the attribute calls. The path leads
// to the opened object even if its name now belongs to another, but only while `fd` stays open,
// and it needs /proc mounted.
std::string ProcFdPath(const Fd& fd) { return fmt::format("/proc/self/fd/{}", fd.get()); }

Status ChmodEntry(const Fd& entry, mode_t mode, std::string_view shown) {
  const std::string proc = ProcFdPath(entry);
  if (Retry([&] { return ::chmod(proc.c_str(), mode); }) != 0) {
    return Fail(PathError("chmod", shown, errno));
  }
  return Ok();
}

Status ChownEntry(const Fd& entry, uid_t uid, gid_t gid, std::string_view shown) {
  // The empty name with AT_EMPTY_PATH makes the call act on the descriptor itself, without a
  // detour through /proc.
  if (Retry([&] { return ::fchownat(entry.get(), "", uid, gid, AT_EMPTY_PATH); }) != 0) {
    return Fail(PathError("chown", shown, errno));
  }
  return Ok();
}

Status RemoveXattrEntry(const Fd& entry, std::string_view name, std::string_view shown) {
  const std::string proc = ProcFdPath(entry);
  const std::string key(name);
  if (Retry([&] { return ::removexattr(proc.c_str(), key.c_str()); }) != 0) {
    const int err = errno;
    return Fail(MissingAttributeIsNotExist(PathError("removexattr", shown, err), err));
  }
  return Ok();
}

Status RemoveAllAt(const Fd& parent, std::string_view name_view, std::string_view shown) {
  const std::string name(name_view);
  const std::string path = path::Join(shown, name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      path::HasNul(name)) {
    return std::unexpected(PathError("unlinkat", path, EINVAL));
  }
  // Tried first because it removes files and links at once, a link itself and not its target. A
  // name that is already gone counts as success, so a removal can be repeated.
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  // Linux answers EISDIR for a directory; EPERM is what POSIX allows.
  if (errno != EISDIR && errno != EPERM) return std::unexpected(PathError("unlinkat", path, errno));
  return RemoveDirectoryAt(parent, name, path, errno);
}

Status RemoveAllNoLinks(std::string_view path_view) {
  const std::string path(path_view);
  // "/" has no parent to remove it from, and a path that is not clean could name something other
  // than its text suggests.
  if (!path::IsAbs(path) || path::Clean(path) != path || path == "/") {
    return std::unexpected(PathError("unlinkat", path, EINVAL));
  }
  const std::string dir = path::Dir(path);
  auto parent = OpenDirNoLinks(dir);
  if (!parent) {
    // Without the parent the path cannot exist either, so there is nothing left to remove.
    if (parent.error().Is(ErrorKind::kNotExist)) return Ok();
    return std::unexpected(parent.error());
  }
  return RemoveAllAt(*parent, path::Base(path), dir);
}

Result<std::vector<std::string>> ReadDirNames(const Fd& dir, std::string_view shown) {
  auto names = ListNames(dir, shown);
  // readdir promises no order; sorting gives callers the same list for the same entries.
  if (names) std::sort(names->begin(), names->end());
  return names;
}

Result<struct stat> LstatAt(const Fd& dir, std::string_view name, std::string_view shown) {
  // c_str() would end at the NUL, and the call would look up a shorter name than the one asked
  // for.
  if (path::HasNul(name)) return std::unexpected(PathError("lstat", shown, EINVAL));
  const std::string n(name);
  struct stat st {};
  if (Retry([&] { return ::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return std::unexpected(PathError("lstat", shown, errno));
  }
  return st;
}

// Keeps an O_PATH descriptor, which serves as a starting point for lookups but cannot be read. If
// the directory is renamed later, the methods stay with it while messages go on showing the old
// path.
Result<ConfinedDir> ConfinedDir::Open(std::string_view root) {
  if (!path::IsAbs(root) || path::Clean(root) != root || path::HasNul(root)) {
    return Fail(PathError("open", root, EINVAL));
  }
  auto fd = OpenDirNoLinks(root);
  if (!fd) return std::unexpected(fd.error());
  return ConfinedDir(std::move(*fd), std::string(root));
}

std::string ConfinedDir::Shown(std::string_view rel) const {
  return NamesRoot(rel) ? root_ : path::Join(root_, rel);
}

Result<ConfinedDir::Parent> ConfinedDir::OpenParent(std::string_view rel,
                                                    std::string_view op) const {
  const std::string shown = Shown(rel);
  // For "a/b/c" the directory "a/b" is opened and "c" handed back unopened, so the entry itself
  // need not exist yet.
  auto [dir, name] = SplitLast(rel);
  if (NamesRoot(rel) || name.empty() || name == "." || name == ".." || path::HasNul(rel)) {
    return Fail(PathError(op, shown, EINVAL));
  }
  auto opened = OpenBeneath(fd_, dir, O_PATH | O_DIRECTORY, kNoLinks, Shown(dir));
  // The caller learns that its own operation failed on the full path, not that an open of the
  // parent did.
  if (!opened) return Fail(AsPathError(opened.error(), op, shown));
  return Parent{std::move(*opened), std::move(name)};
}

Result<Fd> ConfinedDir::OpenAt(std::string_view rel, int flags) const {
  return OpenBeneath(fd_, NamesRoot(rel) ? "." : rel, flags, kNoLinks, Shown(rel));
}

Result<Fd> ConfinedDir::OpenNoLink(std::string_view rel, std::string_view op) const {
  const std::string shown = Shown(rel);
  auto fd = OpenAt(rel, O_PATH | O_NOFOLLOW);
  if (!fd) return Fail(AsPathError(fd.error(), op, shown));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError(op, shown, errno));
  // With O_PATH and O_NOFOLLOW openat2 returns a descriptor of a final link even when links are
  // forbidden, so the type has to be checked here.
  if (S_ISLNK(st.st_mode)) return Fail(PathError(op, shown, ELOOP));
  return fd;
}

Result<Fd> ConfinedDir::OpenDir(std::string_view rel) const {
  return OpenAt(rel, O_RDONLY | O_DIRECTORY | O_NOCTTY);
}

Result<Fd> ConfinedDir::OpenRegular(std::string_view rel, int flags) const {
  // Non-blocking, so that a named pipe in a file's place opens at once and is
  // then refused instead of hanging the request.
  auto fd = OpenAt(rel, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", Shown(rel), errno));
  // Checked on the opened descriptor, so the answer holds for the very object the caller gets.
  // O_NONBLOCK stays set, which does not matter for a regular file.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("{} is not a regular file", Shown(rel)), ErrorKind::kInvalid));
  }
  return fd;
}

Result<Fd> ConfinedDir::CreateExclusive(std::string_view rel, mode_t mode, int flags) const {
  auto parent = OpenParent(rel, "open");
  if (!parent) return std::unexpected(parent.error());
  Fd fd(Retry([&] {
    // O_CREAT with O_EXCL fails with EEXIST if anything has the name, even a dangling link.
    // `flags` supplies the access mode, and the umask applies to `mode`.
    return ::openat(parent->dir.get(), parent->name.c_str(),
                    flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  }));
  if (!fd.open()) return Fail(PathError("open", Shown(rel), errno));
  return fd;
}

Result<struct stat> ConfinedDir::Lstat(std::string_view rel) const {
  // The root has no parent within reach, so it is examined through its own descriptor.
  if (NamesRoot(rel)) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Fail(PathError("lstat", root_, errno));
    return st;
  }
  auto parent = OpenParent(rel, "lstat");
  if (!parent) return std::unexpected(parent.error());
  return LstatAt(parent->dir, parent->name, Shown(rel));
}

Status ConfinedDir::Mkdir(std::string_view rel, mode_t mode) const {
  auto parent = OpenParent(rel, "mkdir");
  if (!parent) return std::unexpected(parent.error());
  if (Retry([&] { return ::mkdirat(parent->dir.get(), parent->name.c_str(), mode); }) != 0) {
    return Fail(PathError("mkdir", Shown(rel), errno));
  }
  return Ok();
}

// Shared by Rename and Link. Both parents stay open during the call, so each name is looked up in
// the directory that was checked, and every failure names both paths.
Status ConfinedDir::BetweenEntries(std::string_view op, std::string_view from, std::string_view to,
                                   const EntryPairCall& call) const {
  const std::string shown_from = Shown(from), shown_to = Shown(to);
  auto a = OpenParent(from, op);
  if (!a) return Fail(LinkError(op, shown_from, shown_to, a.error().sys_errno()));
  auto b = OpenParent(to, op);
  if (!b) return Fail(LinkError(op, shown_from, shown_to, b.error().sys_errno()));
  if (Retry([&] { return call(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()); }) !=
      0) {
    return Fail(LinkError(op, shown_from, shown_to, errno));
  }
  return Ok();
}

Status ConfinedDir::Rename(std::string_view from, std::string_view to, unsigned flags) const {
  return BetweenEntries("rename", from, to, [flags](int a, const char* an, int b, const char* bn) {
    // With flags 0 an existing target is replaced; renameat2 also takes flags that forbid this or
    // swap the two.
    return ::renameat2(a, an, b, bn, flags);
  });
}

Status ConfinedDir::Link(std::string_view from, std::string_view to) const {
  return BetweenEntries("link", from, to, [](int a, const char* an, int b, const char* bn) {
    // Flag 0 does not follow a link at `from`: the link itself gets the second name.
    return ::linkat(a, an, b, bn, 0);
  });
}

Status ConfinedDir::Remove(std::string_view rel) const {
  auto parent = OpenParent(rel, "remove");
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  // Tries the name as a file, then as an empty directory. A full directory reports ENOTEMPTY from
  // the second call; for a file that refuses unlinking that call says ENOTDIR, and the first errno
  // is reported.
  if (Retry([&] { return ::unlinkat(dir, name, 0); }) == 0) return Ok();
  int err = errno;
  if (Retry([&] { return ::unlinkat(dir, name, AT_REMOVEDIR); }) == 0) return Ok();
  // As os.Remove: the directory's answer, unless it was no directory.
  if (errno != ENOTDIR) err = errno;
  return Fail(PathError("remove", Shown(rel), err));
}

Status ConfinedDir::RemoveAll(std::string_view rel) const {
  auto parent = OpenParent(rel, "unlinkat");
  if (!parent) {
    if (parent.error().Is(ErrorKind::kNotExist)) return Ok();
    return std::unexpected(parent.error());
  }
  // Passes the directory part as `shown` because RemoveAllAt appends the name itself.
  return RemoveAllAt(parent->dir, parent->name, Shown(SplitLast(rel).first));
}

Status ConfinedDir::Chown(std::string_view rel, uid_t uid, gid_t gid) const {
  if (NamesRoot(rel)) {
    if (::fchownat(fd_.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PathError("lchown", root_, errno));
    }
    return Ok();
  }
  auto parent = OpenParent(rel, "lchown");
  if (!parent) return std::unexpected(parent.error());
  if (Retry([&] {
        // AT_SYMLINK_NOFOLLOW changes the owner of a link itself and not of its target.
        return ::fchownat(parent->dir.get(), parent->name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return Fail(PathError("lchown", Shown(rel), errno));
  }
  return Ok();
}

Status ConfinedDir::Chmod(std::string_view rel, mode_t mode) const {
  // Goes through a descriptor because chmod by name would follow a link; a link is refused with
  // ELOOP.
  auto fd = OpenNoLink(rel, "chmod");
  if (!fd) return std::unexpected(fd.error());
  return ChmodEntry(*fd, mode, Shown(rel));
}

Result<std::string> ConfinedDir::GetXattr(std::string_view rel, std::string_view name) const {
  auto fd = OpenNoLink(rel, "getxattr");
  if (!fd) return std::unexpected(fd.error());
  const std::string proc = ProcFdPath(*fd);
  const std::string key(name);
  // A first guess that spares short values the separate question for their size.
  std::string value(256, '\0');
  for (;;) {
    ssize_t n =
        Retry([&] { return ::getxattr(proc.c_str(), key.c_str(), value.data(), value.size()); });
    if (n >= 0) {
      // Cut to the length reported, as a value may itself contain NUL bytes.
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno == ERANGE) {
      // Grown since: ask for the size and try again.
      n = Retry([&] { return ::getxattr(proc.c_str(), key.c_str(), nullptr, 0); });
      if (n >= 0) {
        // The extra byte keeps the buffer from being empty, since getxattr with size 0 only
        // reports the length. If the value grows again in between, the loop asks once more.
        value.assign(static_cast<size_t>(n) + 1, '\0');
        continue;
      }
    }
    // If asking for the size failed, this is the errno of that call and not ERANGE.
    const int err = errno;
    return Fail(MissingAttributeIsNotExist(PathError("getxattr", Shown(rel), err), err));
  }
}

Status ConfinedDir::SetXattr(std::string_view rel, std::string_view name,
                             std::string_view value) const {
  auto fd = OpenNoLink(rel, "setxattr");
  if (!fd) return std::unexpected(fd.error());
  const std::string proc = ProcFdPath(*fd);
  const std::string key(name);
  // Flag 0 creates the attribute or replaces its value.
  if (Retry([&] { return ::setxattr(proc.c_str(), key.c_str(), value.data(), value.size(), 0); }) !=
      0) {
    return Fail(PathError("setxattr", Shown(rel), errno));
  }
  return Ok();
}

Status ConfinedDir::RemoveXattr(std::string_view rel, std::string_view name) const {
  auto fd = OpenNoLink(rel, "removexattr");
  if (!fd) return std::unexpected(fd.error());
  return RemoveXattrEntry(*fd, name, Shown(rel));
}

Result<std::vector<std::string>> ConfinedDir::ReadDir(std::string_view rel) const {
  // Opened anew for reading, because the O_PATH descriptor in fd_ cannot be listed, not even for
  // the root.
  auto dir = OpenDir(rel);
  if (!dir) return std::unexpected(dir.error());
  return ReadDirNames(*dir, Shown(rel));
}

}  // namespace yolvanex::core
