/*
 * Pins the path functions to literal inputs and results, reading the real working directory where
 * Abs depends on it.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace yolvanex::core::path {
namespace {

TEST(Path, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"//a//b", "/a/b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/./b/../c", "a/c"},
      {"/a/b/..", "/a"},
      {"./", "."},
      {"../a/../..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  EXPECT_EQ(Join("/root", "/etc/x"), "/root/etc/x");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", "", "b/"), "a/b");
  // Join cleans "/srv/../etc" as a whole, so the second element climbs out of the first.
  EXPECT_EQ(Join("/srv", "../etc"), "/etc");
}

TEST(Path, Parts) {
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base("/a/b.txt/"), "b.txt");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/"), "/");
  EXPECT_EQ(Ext("x/a.tar.gz"), ".gz");
  // The scan from the end stops at the slash, so the directory's dot does not count.
  EXPECT_EQ(Ext("a.d/b"), "");
  // The explicit length carries the NUL in; built from the bare literal, the view would end after
  // "a".
  EXPECT_TRUE(HasNul(std::string_view("a\0b", 3)));
}

TEST(Path, Rel) {
  EXPECT_EQ(Rel("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(Rel("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(Rel("/a", "/a").value(), ".");
  EXPECT_FALSE(Rel("/a", "b").has_value());
}

TEST(Path, Abs) {
  EXPECT_EQ(Abs("/a/./b/../c/").value(), "/a/c");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Abs("x/../y").value(), Join(cwd, "y"));
  // Join skips the empty element, so only the working directory is left to clean.
  EXPECT_EQ(Abs("").value(), Clean(cwd));
}

}  // namespace
}  // namespace yolvanex::core::path
