/*
 * Turns a program name into a path in layers. FindInPath walks PATH and may answer a relative
 * path; LookPath adds the error texts and refuses such a match for a bare name. resolveAbsBinary
 * tries the fixed system directories first and falls back to FindInPath, joining a relative match
 * to the working directory. Nothing is cached, so a changed PATH or file counts from the next
 * call.
 */
#include "exec/lookpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/gotext.h"
#include "core/paths.h"

namespace yolvanex::exec {

namespace {

constexpr std::array<std::string_view, 4> kSystemBinDirs = {"/usr/bin", "/bin", "/usr/sbin",
                                                            "/sbin"};

// c_str() would end at an embedded NUL and test a different, shorter path, so such a name counts
// as absent.
bool Stat(const std::string& path, struct stat& st) {
  return !core::path::HasNul(path) && ::stat(path.c_str(), &st) == 0;
}

// A regular (non-directory) file we may execute. eaccess answers for our
// effective ids; where it cannot, any execute bit will do.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (!Stat(path, st) || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) return false;
  return (st.st_mode & 0111) != 0;
}

std::optional<std::string> WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> FindInPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    if (IsExecutable(candidate)) return candidate;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  // An empty PATH names no directory at all; an empty entry inside a
  // non-empty one is the working directory.
  if (list.empty()) return std::nullopt;
  for (;;) {
    size_t colon = list.find(':');
    // In "/a::/b" the entries are "/a", "" and "/b". The last has no colon after it, so substr
    // takes the whole rest and a miss there ends the search.
    std::string_view dir = list.substr(0, colon);
    std::string candidate = core::path::Join(dir.empty() ? "." : dir, name);
    if (IsExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    list.remove_prefix(colon + 1);
  }
}

core::Result<std::string> LookPath(std::string_view name) {
  auto found = FindInPath(name);
  if (!found) {
    return core::Fail("exec: {}: executable file not found in $PATH", core::Quote(name));
  }
  // A name with a "/" was the caller's explicit choice, so "./tool" passes while a bare "tool"
  // found through "." is refused.
  if (name.find('/') == std::string_view::npos && !core::path::IsAbs(*found)) {
    return core::Fail("exec: {}: cannot run executable found relative to current directory",
                      core::Quote(name));
  }
  return *found;
}

core::Result<std::string> resolveAbsBinary(std::string_view name) {
  if (name.empty()) return core::Fail("resolveAbsBinary: empty name");
  struct stat st {};
  if (name.front() == '/') {
    std::string path(name);
    // An absolute name is checked for existence only; neither its type nor its execute bits are
    // looked at.
    if (Stat(path, st)) return path;
    return core::Fail("resolveAbsBinary: {} does not exist", name);
  }
  for (std::string_view dir : kSystemBinDirs) {
    std::string candidate = core::path::Join(dir, name);
    if (Stat(candidate, st) && !S_ISDIR(st.st_mode)) return candidate;
  }
  if (auto found = FindInPath(name)) {
    if (core::path::IsAbs(*found)) return *found;
    auto cwd = WorkingDirectory();
    if (!cwd) return *found;
    // With PATH "bin" and working directory "/w", the match "bin/tool" becomes "/w/bin/tool".
    return core::path::Join(*cwd, *found);
  }
  std::vector<std::string> dirs(kSystemBinDirs.begin(), kSystemBinDirs.end());
  return core::Fail("resolveAbsBinary: {} not found in {} or PATH", core::Quote(name),
                    core::FormatList(dirs));
}

}  // namespace yolvanex::exec
