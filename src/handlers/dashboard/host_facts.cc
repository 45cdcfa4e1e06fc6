/*
 * Reads each fact afresh from system calls, the interface list or /proc and keeps nothing between
 * calls. A reading that fails gives a stand-by value, such as a fixed name, an empty text or 0, so
 * callers have no errors to handle.
 */
#include "handlers/dashboard/host_facts.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <thread>

#include "auth/environment.h"
#include "core/files.h"
#include "core/host_addresses.h"
#include "core/strings.h"

namespace yolvanex::handlers {

namespace {
constexpr std::string_view kHiddenHostname = "yolvanex-server";
}  // namespace

std::string serverHostname() {
  if (auth::NoTechBanner()) return std::string(kHiddenHostname);
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return std::string(kHiddenHostname);
  }
  return name;
}

std::string serverPublicIPOrEmpty() {
  if (auth::NoTechBanner()) return "";
  auto addrs = core::NonLoopbackIPv4Addresses();
  return addrs && !addrs->empty() ? addrs->front() : "";
}

int hostCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    // A process pinned to 2 of 8 processors gets 2. If the mask cannot be read, the library's
    // figure is used, raised to 1 because it may be 0.
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

uint64_t hostMemoryMB() {
  auto text = core::ReadFile("/proc/meminfo");
  if (!text) return 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemTotal:")) continue;
    const auto fields = core::Fields(line);
    uint64_t kib = 0;
    if (fields.size() < 2 ||
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), kib).ec !=
            std::errc()) {
      return 0;
    }
    // The line counts in KiB and the division rounds down: 16384256 gives 16000.
    return kib / 1024;
  }
  return 0;
}

double hostUptimeSeconds() {
  auto text = core::ReadFile("/proc/uptime");
  if (!text) return 0;
  const auto fields = core::Fields(*text);
  double seconds = 0;
  if (fields.empty() ||
      std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), seconds).ec !=
          std::errc()) {
    return 0;
  }
  return seconds;
}

}  // namespace yolvanex::handlers
