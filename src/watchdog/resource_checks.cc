/*
 * Checks memory, disk and stale temp files on the host, acts when a limit is reached and reports
 * the outcome as watchdog events. checkResourceFamily hands the live memory reading and the real
 * cache flush to resourceFamilyOn, which runs the memory check, the disk check and the temp purge
 * in that order. For the disk, df output becomes a list of mounts, and a mount at the limit starts
 * a search of fixed log trees whose large files are emptied in place. Text parsing is kept apart
 * from reading the host, so it also works on fixed input. Between passes, results live only in the
 * Watchdog.
 */
#include "watchdog/resource_checks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/confined_dir.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "core/strings.h"
#include "exec/run.h"
#include "watchdog/families.h"
#include "watchdog/temp_purge.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kResourceFamily = "resource";

// Both rules are matched against a file's base name.
const RE2& RotatedLogRule() {
  // Compiled once, on the first call. Matches app.log, APP.LOG and app.log.12, but not app.log.gz.
  static const RE2 re(R"((?i)\.log(\.\d+)?$)");
  return re;
}
// The word has to stand directly before the last dot: site.ACCESS.txt matches, error_log.1 does
// not and is left to the looser search in isLogCandidate.
const RE2& NamedLogRule() {
  static const RE2 re(R"((?i)(access|error|slow|general|audit)\.\w+$)");
  return re;
}

// Trees that also hold table data or website content: there only a name
// that ends in ".log" (optionally rotated) is a log.
constexpr std::string_view kDataRoots[] = {"/var/lib/mysql", "/var/www/html", "/home/vhosts"};

// The slash test keeps /var/www/html2/a from counting as below /var/www/html. The size test comes
// first so that path[root.size()] is in range; the root itself is not below itself.
bool Below(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Gives 0 for empty text, trailing characters such as "12x" and values too large for 64 bits, so
// callers cannot tell these from a real 0.
uint64_t ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The results are views into `text`, which has to outlive them. Blank lines are kept but a final
// newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// One reading of the first line of /proc/stat: total and idle jiffies.
std::optional<std::pair<uint64_t, uint64_t>> ReadCPULine() {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::vector<std::string_view> f = core::Fields(line);
  // The exact label rules out per-core lines such as cpu0, and the size test covers the read of
  // f[4] below.
  if (f.size() <= 4 || f[0] != "cpu") return std::nullopt;
  uint64_t total = 0;
  for (size_t i = 1; i < f.size(); ++i) total += ParseUnsigned(f[i]);
  // The fourth number is idle time. The one after it, waiting for I/O, is in the total but not in
  // idle, so it counts as use.
  return std::make_pair(total, ParseUnsigned(f[4]));
}

// Directories and files of one tree in lexical order, never through a link:
// each directory is entered from the handle of the one above it, so one
// swapped for a link since it was looked at is not entered.
void WalkLogs(const core::Fd& dir, const std::string& shown, int64_t min_size,
              std::set<std::string>& taken, std::vector<std::string>& out) {
  auto names = core::ReadDirNames(dir, shown);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = shown + "/" + name;
    // An entry that cannot be examined, for instance because it has just been deleted, is skipped
    // and the walk goes on.
    auto st = core::LstatAt(dir, name, path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      core::Fd sub(
          ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.open()) WalkLogs(sub, path, min_size, taken, out);
      continue;
    }
    // The set is needed because the roots overlap: /var/log/mysql is reached from /var/log and
    // again as a root of its own. A file of exactly min_size is taken. The file type is not tested
    // here; truncateFile does that.
    if (taken.contains(path) || !isLogCandidate(path) || st->st_size < min_size) continue;
    taken.insert(path);
    out.push_back(path);
  }
}

}  // namespace

std::optional<double> parseMeminfo(std::string_view text) {
  // The unit is required, so counts such as HugePages_Total are passed over.
  static const RE2 line_rule(R"(^(\w+):\s+(\d+)\s*kB)");
  uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0;
  for (std::string_view line : Lines(text)) {
    std::string name, kib;
    if (!RE2::PartialMatch(line, line_rule, &name, &kib)) continue;
    const uint64_t v = ParseUnsigned(kib);
    if (name == "MemTotal") total = v;
    if (name == "MemFree") free = v;
    if (name == "MemAvailable") available = v;
    if (name == "Buffers") buffers = v;
    if (name == "Cached") cached = v;
  }
  // Also keeps the division below from having a zero divisor.
  if (total == 0) return std::nullopt;
  uint64_t used;
  // Zero stands for a missing line as well. MemAvailable is preferred; otherwise free, buffers and
  // cached are subtracted. Each branch first compares with the total because the subtraction is
  // unsigned and would wrap round to a huge figure.
  if (available != 0 && available <= total) {
    used = total - available;
  } else if (free + buffers + cached <= total) {
    used = total - free - buffers - cached;
  } else {
    used = free <= total ? total - free : 0;
  }
  return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

std::optional<double> readMeminfo() {
  auto text = core::ReadFile("/proc/meminfo");
  if (!text) return std::nullopt;
  return parseMeminfo(*text);
}

// Runs sync first, because the kernel drops only clean pages: unwritten data would stay in memory
// and little would be freed. A failed sync ends the attempt. The write is tried directly, then
// through the privileged shell, and the last error carries both outcomes.
core::Status dropKernelCaches() {
  const exec::RunResult sync = exec::RunPrivileged("sync");
  if (sync.error || sync.exit_code != 0) {
    return core::Fail("sync error err={} exit={} stderr={}",
                      sync.error ? sync.error->message() : "<nil>", sync.exit_code,
                      sync.stderr_text);
  }
  constexpr const char* kDropCaches = "/proc/sys/vm/drop_caches";
  struct stat st;
  // Tells a host without this file apart from one that refuses the write, and spares both
  // attempts.
  if (::stat(kDropCaches, &st) != 0) {
    return core::Fail("drop_caches unavailable: {}", core::PathError("stat", kDropCaches, errno));
  }
  core::Status direct = core::WriteFile(kDropCaches, "3", 0644);
  if (direct) return core::Ok();
  const exec::RunResult tee =
      exec::RunPrivileged("bash", {"-c", "echo 3 | tee /proc/sys/vm/drop_caches >/dev/null"});
  if (!tee.error && tee.exit_code == 0) return core::Ok();
  return core::Fail("drop_caches: direct {}, sudo {}", direct.error(),
                    core::TrimSpace(tee.stderr_text));
}

// Expects the layout of df -P: a header, then rows with the capacity in the fifth field and the
// mount point in the sixth. A row that is too short or whose percentage does not parse in full is
// left out without failing the rest; "92%" becomes 92.0.
std::vector<mountPoint> parseDfOutput(std::string_view text) {
  std::vector<mountPoint> out;
  std::vector<std::string_view> lines = Lines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = core::Fields(lines[i]);
    if (f.size() <= 5) continue;
    std::string_view pct = f[4];
    if (pct.ends_with('%')) pct.remove_suffix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(pct.data(), pct.data() + pct.size(), v);
    if (ec != std::errc() || end != pct.data() + pct.size()) continue;
    out.push_back({std::string(f[5]), v});
  }
  return out;
}

// -P keeps each filesystem on one line, which parseDfOutput relies on. If df cannot run or exits
// non-zero the list is empty, and diskCheck then has nothing to do.
std::vector<mountPoint> dfMounts() {
  const exec::RunResult df =
      exec::RunPrivileged("df", {"-Pk", "-x", "tmpfs", "-x", "devtmpfs", "-x", "squashfs"});
  if (df.error || df.exit_code != 0) return {};
  return parseDfOutput(df.stdout_text);
}

// Some entries lie below others, so findLargeLogs has to filter repeats.
const std::vector<std::string_view>& logRoots() {
  static const std::vector<std::string_view> roots = {
      "/var/log",       "/usr/local/lsws/logs", "/usr/local/lsws/cachedata",
      "/var/lib/mysql", "/var/log/mysql",       "/var/log/apache2",
      "/var/log/nginx", "/var/log/letsencrypt", "/var/www/html",
      "/home/vhosts"};
  return roots;
}

// The order of the tests is the rule. Compressed files go first, then a .log ending is accepted in
// any tree, then the data trees are cut off, and only after that do the loose name rules apply.
// Moving the cut further down would let a table file such as /var/lib/mysql/shop/error_log.ibd be
// emptied.
bool isLogCandidate(std::string_view path) {
  if (path.ends_with(".gz") || path.ends_with(".zip") || path.ends_with(".xz")) return false;
  const std::string base = core::path::Base(path);
  if (RE2::PartialMatch(base, RotatedLogRule())) return true;
  for (std::string_view root : kDataRoots) {
    if (Below(path, root)) return false;
  }
  if (RE2::PartialMatch(base, NamedLogRule())) return true;
  const std::string lower = core::ToLowerASCII(base);
  return lower.find("error") != std::string::npos || lower.find("slow") != std::string::npos;
}

// A root that does not exist or is itself a link is skipped. Only paths are returned, so a file
// may have changed by the time it is emptied, and truncateFile checks it again.
std::vector<std::string> findLargeLogs(int64_t min_size) {
  std::set<std::string> taken;
  std::vector<std::string> out;
  for (std::string_view root : logRoots()) {
    const std::string top(root);
    core::Fd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.open()) WalkLogs(dir, top, min_size, taken, out);
  }
  return out;
}

core::Status truncateFile(std::string_view path, int64_t min_size) {
  const std::string p(path);
  // No link is followed, at any element of the path, and a FIFO does not
  // block the open: a user who can write to a log directory may have swapped
  // the file, or a directory above it, for a link since the search.
  auto dir = core::OpenDirNoLinks(core::path::Dir(p));
  if (!dir) return core::Fail(dir.error());
  const std::string base = core::path::Base(p);
  core::Fd fd(::openat(dir->get(), base.c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.open()) {
    // Saved at once, since the calls that follow may overwrite errno.
    const int err = errno;
    const core::Error direct = core::PathError("open", p, err);
    struct stat st;
    if ((err != EACCES && err != EPERM) || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return core::Fail(direct);
    }
    const exec::RunResult r = exec::RunPrivileged("bash", {"-c", ": > " + shellQuote(p)});
    if (!r.error && r.exit_code == 0) return core::Ok();
    return core::Fail("direct {}; sudo exit {} err {}", direct, r.exit_code,
                      r.error ? r.error->message() : "<nil>");
  }
  struct stat st;
  // Looks at the opened handle, not the path, so the file checked is the file emptied even if the
  // name now points elsewhere. The size is compared again because the log may have been rotated
  // since the search.
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode) || st.st_size < min_size) {
    return core::Fail("truncate {}: no longer a regular file of at least {} bytes", p, min_size);
  }
  // Emptying keeps the inode: a daemon that has the log open goes on writing to it, and the space
  // is released now, whereas a deleted file would hold it until closed.
  if (::ftruncate(fd.get(), 0) != 0) return core::Fail(core::PathError("truncate", p, errno));
  if (fd.Close() != 0) return core::Fail(core::PathError("close", p, errno));
  return core::Ok();
}

// Inside single quotes the shell treats nothing as special except the closing quote. Each quote in
// the text therefore ends the string, adds an escaped quote and opens a new string: it's becomes
// 'it'\''s'. Empty text gives '', still one argument.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The counters run from boot, so use is the change between two samples; the call blocks for the
// 100 ms between them. If the total grew by 40 and idle by 30, the result is 25 %. An unchanged
// total returns 0 and avoids dividing by zero.
std::optional<double> ReadCPUUsage() {
  auto first = ReadCPULine();
  if (!first) return std::nullopt;
  std::this_thread::sleep_for(100ms);
  auto second = ReadCPULine();
  if (!second) return std::nullopt;
  if (second->first == first->first) return 0.0;
  const double total = static_cast<double>(second->first - first->first);
  const double idle = static_cast<double>(second->second - first->second);
  return (total - idle) / total * 100.0;
}

// `exp` counts the divisions beyond the first: 1536 gives q = 1 and stays at K, 1048576 gives q =
// 1024, one more step, and M. The largest int64_t ends at E, the last letter, so the index stays
// in range. Negative values are printed as bytes.
std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  constexpr char kUnits[] = "KMGTPE";
  int exp = 0;
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) ++exp;
  return fmt::format("{:.2f} {}B", static_cast<double>(n) / std::pow(1024.0, exp + 1), kUnits[exp]);
}

// Returns no event when use is below the limit, and records a success instead so that the quiet
// pass is still noted. At the limit or above, `drop` is called once and decides between healed and
// warn.
std::optional<Event> memoryCheck(Watchdog& w, std::optional<double> in_use_pct,
                                 const std::function<core::Status()>& drop) {
  if (!in_use_pct) {
    return w.mkEvent(kResourceFamily, "memory.pressure", severity::kWarn,
                     "could not read /proc/meminfo; skipping RAM check");
  }
  if (*in_use_pct < kMemoryPressurePct) {
    w.recordSuccess(kResourceFamily, "memory.pressure");
    return std::nullopt;
  }
  if (core::Status st = drop(); !st) {
    return w.mkEvent(kResourceFamily, "memory.pressure", severity::kWarn,
                     fmt::format("RAM pressure {:.1f}%; flush FAILED: {}", *in_use_pct, st.error()),
                     "dropped_caches");
  }
  return w.mkEvent(
      kResourceFamily, "memory.pressure", severity::kHealed,
      fmt::format("RAM pressure {:.1f}%; flushed kernel pagecache/dentries/inodes", *in_use_pct),
      "dropped_caches");
}

std::vector<Event> diskCheck(Watchdog& w, const std::vector<mountPoint>& mounts) {
  std::vector<Event> events;
  for (const mountPoint& m : mounts) {
    // The limit itself counts as full.
    if (m.UsePct < kDiskFullPct) continue;
    int emptied = 0;
    // Every root is searched whichever mount is full: a second full mount
    // finds what the first left.
    for (const std::string& path : findLargeLogs(kLargeLogBytes)) {
      // One file that cannot be emptied gives a warning and the others are still tried.
      if (core::Status st = truncateFile(path); !st) {
        events.push_back(w.mkEvent(kResourceFamily, "disk.logrotate", severity::kWarn,
                                   fmt::format("disk {} full ({:.1f}%) — failed to truncate {}: {}",
                                               m.Path, m.UsePct, path, st.error())));
        continue;
      }
      ++emptied;
      events.push_back(
          w.mkEvent(kResourceFamily, "disk.logrotate", severity::kHealed,
                    fmt::format("disk {} full ({:.1f}%) — truncated {}", m.Path, m.UsePct, path),
                    "truncated_log"));
    }
    // A single emptied log is enough to hold this event back; the mount's use is not measured
    // again in this pass.
    if (emptied == 0) {
      events.push_back(w.mkEvent(kResourceFamily, "disk.pressure", severity::kCritical,
                                 fmt::format("disk {} at {:.1f}% used; no logs found to truncate. "
                                             "Manual cleanup required.",
                                             m.Path, m.UsePct)));
    }
  }
  return events;
}

std::vector<Event> checkResourceFamily(Watchdog& w, const core::Context&) {
  return resourceFamilyOn(w, readMeminfo(), dropKernelCaches);
}

// The memory figure and the flush come from the caller, so this can run without dropping the
// host's caches. The mounts and temp files are still the host's own.
std::vector<Event> resourceFamilyOn(Watchdog& w, std::optional<double> in_use_pct,
                                    const std::function<core::Status()>& drop) {
  std::vector<Event> events;
  if (auto memory = memoryCheck(w, in_use_pct, drop)) {
    events.push_back(std::move(*memory));
  }
  for (Event& e : diskCheck(w, dfMounts())) events.push_back(std::move(e));
  // The purge runs on each pass, however full the disks are, and is reported only when it removed
  // something.
  const TempPurge purged = purgeOldTempFiles(kStaleTempAge, tempDirPatterns());
  if (purged.files > 0) {
    events.push_back(w.mkEvent(kResourceFamily, "tmp.purge", severity::kInfo,
                               fmt::format("purged {} stale temp files ({} freed)", purged.files,
                                           humanBytes(purged.bytes)),
                               "purged_temps"));
  }
  return events;
}

}  // namespace yolvanex::watchdog
