#pragma once

// The resource family: relieves memory pressure by dropping the kernel's
// caches, full disks by emptying very large logs, and removes stale
// temporary files. The host readings here (memory, mounts, CPU) also feed the
// dashboard's live figures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "watchdog/status.h"

namespace yolvanex::watchdog {

class Watchdog;

inline constexpr double kMemoryPressurePct = 95.0;
inline constexpr double kDiskFullPct = 92.0;
inline constexpr int64_t kLargeLogBytes = 512LL << 20;
inline constexpr std::chrono::hours kStaleTempAge{72};

// Share of memory in use, in percent, from /proc/meminfo; nothing when it
// cannot be read.
std::optional<double> readMeminfo();
// The same from a meminfo text.
std::optional<double> parseMeminfo(std::string_view text);

// Flushes file-system buffers and drops the page, dentry and inode caches.
core::Status dropKernelCaches();

struct mountPoint {
  std::string Path;
  double UsePct = 0;
};
// The mounts `df -Pk` lists (tmpfs, devtmpfs and squashfs left out); empty
// when df failed or printed nothing usable.
std::vector<mountPoint> dfMounts();
// The mounts of a `df -P` listing, header line first.
std::vector<mountPoint> parseDfOutput(std::string_view text);

// The log roots, walked in this order.
const std::vector<std::string_view>& logRoots();
// Regular log files of at least `min_size` bytes under the log roots, in
// walk order, each once; links are never followed.
std::vector<std::string> findLargeLogs(int64_t min_size);
// Whether the search takes the file at `path` (its base name and where it
// lies; the size is tested apart).
bool isLogCandidate(std::string_view path);

// Empties the regular file at `path` of at least `min_size` bytes, opened
// without following a link. Only when the open is refused for lack of
// permission does a privileged shell empty it.
core::Status truncateFile(std::string_view path, int64_t min_size = kLargeLogBytes);

// The text in single quotes for the POSIX shell, inner quotes as '\''.
std::string shellQuote(std::string_view text);

// The CPU busy share in percent over 100 ms, from /proc/stat.
std::optional<double> ReadCPUUsage();

// 1023 B, 1.50 KB, 1.00 MB, ...
std::string humanBytes(int64_t n);

// The memory step of the family for one reading: an event, or a counted
// pass (nothing returned). `drop` relieves the pressure.
std::optional<Event> memoryCheck(Watchdog& w, std::optional<double> in_use_pct,
                                 const std::function<core::Status()>& drop);
// The disk step for one listing.
std::vector<Event> diskCheck(Watchdog& w, const std::vector<mountPoint>& mounts);
// The whole family on one memory reading: checkResourceFamily gives it
// readMeminfo() and dropKernelCaches.
std::vector<Event> resourceFamilyOn(Watchdog& w, std::optional<double> in_use_pct,
                                    const std::function<core::Status()>& drop);

}  // namespace yolvanex::watchdog
