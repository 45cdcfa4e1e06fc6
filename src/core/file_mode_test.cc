/*
 * Runs a table of kernel modes through FileModeString and compares the strings.
 */
#include "core/file_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace yolvanex::core {
namespace {

TEST(FileMode, ReadsAsGoShowsIt) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  // Letters for type and special bits come before the nine permission characters: S_IFCHR | 0620
  // sets both D and c, then "rw--w----". A lone "-" stands in front only when no such bit is set.
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG, "----------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFDIR | S_ISGID | 0775, "dgrwxrwxr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFCHR | 0620, "Dcrw--w----"},
      {S_IFBLK | 0660, "Drw-rw----"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileModeString(c.mode), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace yolvanex::core
