/*
 * Checks how Errorf chooses a cause, how errno values turn into texts and kinds, and that a Result
 * carries a value or an error. The expected texts are the C library's English messages.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace yolvanex::core {
namespace {

TEST(Error, ErrorfWrapsTheFirstErrorArgument) {
  Error inner = PathError("open", "/p", ENOENT);
  // "web" is passed over as it is no Error; inner is both printed into the text and kept as the
  // cause.
  Error outer = Errorf("open {} db: {}", "web", inner);
  EXPECT_EQ(outer.message(), "open web db: open /p: no such file or directory");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotExist));
  EXPECT_EQ(outer.sys_errno(), ENOENT);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open /p: no such file or directory");

  // With no Error among the arguments, nothing is wrapped.
  Error plain = Errorf("bad {}", 7);
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_FALSE(plain.Is(ErrorKind::kNotExist));
}

TEST(Error, ErrnoTextsAreLowerCase) {
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(SysError("bind", EADDRINUSE).message(), "bind: address already in use");
  EXPECT_TRUE(PathError("mkdir", "/x", EEXIST).Is(ErrorKind::kExist));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("half of {}: odd", v);
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(Half(4).value(), 2);
  EXPECT_EQ(Half(3).error().message(), "half of 3: odd");
}

}  // namespace
}  // namespace yolvanex::core
