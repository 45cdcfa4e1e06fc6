#pragma once

// The host platform: which release and architecture this program runs on,
// and whether a verified package and configuration adapter exists for it.
// Only the releases in the supported-release table get real installations;
// every other host is reported with the reason why not.

#include <map>
#include <string>
#include <string_view>

#include "core/json.h"

namespace yolvanex::installer {

struct Platform {
  std::string id;               // os-release ID; "linux" when there is no release file
  std::string version;          // VERSION_ID
  std::string codename;         // VERSION_CODENAME, or the known code name of the release
  std::string arch;             // Debian's name for the architecture ("amd64", "arm64")
  std::string package_manager;  // "apt" when supported
  bool supported = false;
  std::string reason;           // why the host is not supported
  std::string recommended_php;  // "php84" when supported
};

void to_json(core::Json& out, const Platform& platform);

// Debian's name for the architecture this program was built for.
std::string_view ProgramArch();

// The KEY=value lines of an os-release text: blanks trimmed around the line,
// the key and the value, quotes stripped at both ends of the value, comment
// lines and lines without a key skipped; a later line wins.
std::map<std::string, std::string, std::less<>> ParseOsRelease(std::string_view content);

// Reads an os-release text as the release of a host running `arch`.
Platform ParsePlatform(std::string_view os_release, std::string_view arch);

// The platform of this host, from /etc/os-release. Never fails: without a
// readable release file the host is an unsupported "linux".
Platform DetectPlatform();

}  // namespace yolvanex::installer
