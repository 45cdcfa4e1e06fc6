#include "core/file_mode.h"

#include <sys/stat.h>

#include <string_view>

namespace yolvanex::core {
namespace {

// Go's mode bits, from the top: d a l T L D p S u g c t ?.
enum GoModeBit : uint32_t {
  kDir = 1u << 31,
  kSymlink = 1u << 27,
  kDevice = 1u << 26,
  kNamedPipe = 1u << 25,
  kSocket = 1u << 24,
  kSetuid = 1u << 23,
  kSetgid = 1u << 22,
  kCharDevice = 1u << 21,
  kSticky = 1u << 20,
};

// What os.Lstat makes of the kernel's mode on Linux.
uint32_t GoMode(mode_t m) {
  uint32_t mode = m & 0777;
  switch (m & S_IFMT) {
    case S_IFBLK:
      mode |= kDevice;
      break;
    case S_IFCHR:
      mode |= kDevice | kCharDevice;
      break;
    case S_IFDIR:
      mode |= kDir;
      break;
    case S_IFIFO:
      mode |= kNamedPipe;
      break;
    case S_IFLNK:
      mode |= kSymlink;
      break;
    case S_IFSOCK:
      mode |= kSocket;
      break;
    default:
      break;
  }
  if (m & S_ISUID) mode |= kSetuid;
  if (m & S_ISGID) mode |= kSetgid;
  if (m & S_ISVTX) mode |= kSticky;
  return mode;
}

}  // namespace

std::string FileModeString(mode_t st_mode) {
  constexpr std::string_view kTypes = "dalTLDpSugct?";
  constexpr std::string_view kPerms = "rwxrwxrwx";
  const uint32_t mode = GoMode(st_mode);
  char out[kTypes.size() + kPerms.size()];
  size_t n = 0;
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (mode & (1u << (31 - i))) out[n++] = kTypes[i];
  }
  if (n == 0) out[n++] = '-';
  for (size_t i = 0; i < kPerms.size(); ++i) out[n++] = (mode & (1u << (8 - i))) ? kPerms[i] : '-';
  return std::string(out, n);
}

}  // namespace yolvanex::core
