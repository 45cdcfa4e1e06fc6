/*
 * Turns os-release text and an architecture name into a Platform record that says whether the host
 * can be installed on. DetectPlatform reads the file and passes it with the compiled-in
 * architecture to ParsePlatform, which parses the lines, looks the release up in a fixed table and
 * fills in either the package manager and PHP recommendation or a reason.
 */
#include "installer/components/platform.h"

#include <array>
#include <map>

#include "core/files.h"
#include "core/gotext.h"

namespace yolvanex::installer {
namespace {

struct Release {
  std::string_view id;
  std::string_view version;
  std::string_view codename;
};

// Both id and version must match exactly, so "22.04.1" finds no entry. The text of
// kUnsupportedReason names these releases by hand and has to change along with the table.
constexpr std::array<Release, 5> kSupportedReleases{{
    {"ubuntu", "22.04", "jammy"},
    {"ubuntu", "24.04", "noble"},
    {"ubuntu", "26.04", "resolute"},
    {"debian", "12", "bookworm"},
    {"debian", "13", "trixie"},
}};

constexpr std::string_view kUnsupportedReason =
    "No verified package/configuration adapter for this OS release and architecture. Supported: "
    "Ubuntu 22.04/24.04/26.04 LTS and Debian 12/13 on amd64/arm64.";

constexpr std::string_view kNoReleaseFileReason =
    "Installation requires a supported Linux host with /etc/os-release.";

// The result points into the static table, so it stays valid after the call; null means no exact
// match.
const Release* FindRelease(std::string_view id, std::string_view version) {
  for (const Release& release : kSupportedReleases) {
    if (release.id == id && release.version == version) return &release;
  }
  return nullptr;
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseOsRelease(std::string_view content) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  std::map<std::string, std::string, std::less<>> values;
  while (!content.empty()) {
    const size_t newline = content.find('\n');
    const std::string_view line = core::TrimSpace(content.substr(0, newline));
    // A last line without a newline was taken whole by the substr above; emptying the content then
    // ends the loop.
    content = newline == std::string_view::npos ? std::string_view() : content.substr(newline + 1);
    const size_t eq = line.find('=');
    if (line.starts_with('#') || eq == std::string_view::npos || eq == 0) continue;
    // Blanks are trimmed before the quotes, so blanks inside the quotes survive. Quotes are
    // stripped one by one without having to pair up, so "'12'" comes out as 12.
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    values.insert_or_assign(std::string(core::TrimSpace(line.substr(0, eq))), std::string(value));
  }
  return values;
}

void to_json(core::Json& out, const Platform& platform) {
  out = core::Json::object();
  out["id"] = platform.id;
  out["version"] = platform.version;
  out["codename"] = platform.codename;
  out["arch"] = platform.arch;
  out["package_manager"] = platform.package_manager;
  out["supported"] = platform.supported;
  if (!platform.reason.empty()) out["reason"] = platform.reason;
  if (!platform.recommended_php.empty()) out["recommended_php"] = platform.recommended_php;
}

// The choice is made at compile time, so a 32-bit build on a 64-bit host reports the architecture
// of the build.
std::string_view ProgramArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "armhf";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64el";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

Platform ParsePlatform(std::string_view os_release, std::string_view arch) {
  auto values = ParseOsRelease(os_release);
  auto value = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  Platform platform{
      .id = value("ID"),
      .version = value("VERSION_ID"),
      .codename = value("VERSION_CODENAME"),
      .arch = std::string(arch),
  };
  const Release* release = FindRelease(platform.id, platform.version);
  // Only a missing code name is filled in, so that a stated one still faces the comparison below:
  // Ubuntu 24.04 without one becomes "noble", while one that says "jammy" keeps it and is refused.
  if (release != nullptr && platform.codename.empty()) {
    platform.codename = std::string(release->codename);
  }
  // A code name that contradicts the version means a mixed or relabelled
  // release, which no adapter has been verified against.
  if (release != nullptr && (arch == "amd64" || arch == "arm64") &&
      platform.codename == release->codename) {
    platform.supported = true;
    platform.package_manager = "apt";
    platform.recommended_php = "php84";
  } else {
    platform.reason = std::string(kUnsupportedReason);
  }
  return platform;
}

Platform DetectPlatform() {
  auto content = core::ReadFile("/etc/os-release");
  if (!content) {
    return Platform{.id = "linux", .arch = "amd64", .reason = std::string(kNoReleaseFileReason)};
  }
  return ParsePlatform(*content, ProgramArch());
}

}  // namespace yolvanex::installer
