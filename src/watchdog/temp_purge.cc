/*
 * Removes old files from the temporary directories and adds up what went. purgeOldTempFiles turns
 * the age into one cutoff, expands the patterns and opens each match; PurgeTree then works down
 * from handle to handle, adding to a single shared result. An entry that cannot be read, opened or
 * removed is passed over without an error.
 */
#include "watchdog/temp_purge.h"

#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/confined_dir.h"
#include "core/fd.h"
#include "exec/run.h"

namespace yolvanex::watchdog {

namespace {

using namespace std::chrono_literals;

// One hook for the whole process: a test that sets it has to clear it again.
std::function<void(const std::string&)>& DescendHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// A pattern that matches nothing, or a plain path that does not exist, gives an empty list.
std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

int64_t Nanos(const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// The entries of the directory handle `dir` (shown as `shown`), depth first.
void PurgeTree(const core::Fd& dir, const std::string& shown, int64_t cutoff, TempPurge& out) {
  auto names = core::ReadDirNames(dir, shown);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = shown + "/" + name;
    auto st = core::LstatAt(dir, name, path);
    if (!st) continue;
    // Directories are only descended into; one that ends up empty stays.
    if (S_ISDIR(st->st_mode)) {
      if (DescendHook()) DescendHook()(path);
      // Whatever took the directory's place since is not entered.
      core::Fd sub(
          ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.open()) PurgeTree(sub, path, cutoff, out);
      continue;
    }
    // A link is judged by its own age and removed itself, leaving its target alone.
    if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) continue;
    // With a 72 h limit, a file modified 73 h or exactly 72 h ago goes and one from 71 h ago
    // stays.
    if (Nanos(st->st_mtim) > cutoff) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (errno != EACCES && errno != EPERM) continue;
      const exec::RunResult rm = exec::RunPrivileged("rm", {"-f", "--", path});
      if (rm.error || rm.exit_code != 0) continue;
    }
    ++out.files;
    // For a link this is the length of its target text: 17 for /home/keep/target.
    out.bytes += st->st_size;
  }
}

}  // namespace

std::vector<std::string> tempDirPatterns() {
  const char* tmpdir = ::getenv("TMPDIR");
  const std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // With /tmp as the base, the uploads directory has already been walked as part of /tmp; files
  // removed then are not counted twice.
  return {"/tmp", "/var/tmp", "/home/vhosts/*/tmp", base + "/yolvanex-uploads"};
}

TempPurge purgeOldTempFiles(std::chrono::nanoseconds max_age,
                            const std::vector<std::string>& patterns) {
  TempPurge out;
  // This also stops a zero or negative age, which would put the cutoff at the present or later and
  // take fresh files.
  if (max_age < 10min) return out;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t cutoff = Nanos(now) - max_age.count();
  for (const std::string& pattern : patterns) {
    for (const std::string& match : Glob(pattern)) {
      // The matched directory itself may be a link (a website's owner can
      // point its tmp at /etc): a link is passed over, never followed.
      core::Fd dir(::open(match.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.open()) PurgeTree(dir, match, cutoff, out);
    }
  }
  return out;
}

namespace testing {
void SetPurgeDescendHook(std::function<void(const std::string&)> hook) {
  DescendHook() = std::move(hook);
}
}  // namespace testing

}  // namespace yolvanex::watchdog
