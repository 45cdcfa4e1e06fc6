/*
 * Decides whether a time-zone name is known by checking its spelling and then looking for a zone
 * file of that name. The spelling check must come first, because the name is appended to the
 * directory path as it stands.
 */
#include "installer/webserver/time_zone_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace yolvanex::installer {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+' || c == '.';
}

bool ValidZoneName(std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // Without a further slash the count is npos, which takes the rest of the name. "Europe/" ends
    // with an empty element and is refused.
    std::string_view element =
        name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    for (char c : element) {
      if (!IsNameChar(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A regular file that starts with the zone file magic. Non-blocking, so that
// nothing in the zone directory can hold the caller up.
bool IsZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char magic[4];
  // A directory such as "Europe" can be opened read-only, so the file type is checked too. A file
  // shorter than four bytes fails the size comparison.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ::pread(fd, magic, sizeof magic, 0) == sizeof magic &&
            std::string_view(magic, sizeof magic) == "TZif";
  ::close(fd);
  return ok;
}

}  // namespace

bool knownTimeZone(std::string_view name) {
  if (!ValidZoneName(name)) return false;
  std::string path(kZoneInfoDir);
  path += '/';
  path += name;
  return IsZoneFile(path);
}

}  // namespace yolvanex::installer
