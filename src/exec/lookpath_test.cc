#include "exec/lookpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace yolvanex::exec {
namespace {

// A scratch directory holding one executable and one plain file, with PATH
// and the working directory restored afterwards.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-lookpath-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ + "/bin");
    MakeFile(dir_ + "/bin/yol-tool", 0755);
    MakeFile(dir_ + "/bin/yol-plain", 0644);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    old_cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  static void MakeFile(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }

  std::string dir_;
  std::string old_path_;
  std::filesystem::path old_cwd_;
};

TEST_F(LookPathTest, SearchesPathForExecutables) {
  ::setenv("PATH", ("/nonexistent::" + dir_ + "/bin").c_str(), 1);
  EXPECT_EQ(LookPath("yol-tool").value(), dir_ + "/bin/yol-tool");
  EXPECT_EQ(LookPath("yol-plain").error().message(),
            R"(exec: "yol-plain": executable file not found in $PATH)");
  EXPECT_EQ(LookPath(dir_ + "/bin/yol-tool").value(), dir_ + "/bin/yol-tool");

  // A match found through an empty or relative entry could be planted by
  // whoever controls the working directory.
  std::filesystem::current_path(dir_ + "/bin");
  ::setenv("PATH", ":/nonexistent", 1);
  EXPECT_EQ(FindInPath("yol-tool").value(), "yol-tool");
  EXPECT_EQ(LookPath("yol-tool").error().message(),
            R"(exec: "yol-tool": cannot run executable found relative to current directory)");
}

TEST_F(LookPathTest, ResolveAbsBinaryPrefersSystemDirectories) {
  ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  MakeFile(dir_ + "/bin/sh", 0755);  // must not win over /usr/bin/sh
  struct Case {
    std::string name;
    std::string want;  // path, or error text
    bool ok;
  };
  const Case cases[] = {
      {"sh", "/usr/bin/sh", true},
      {"/etc/hostname", "/etc/hostname", true},
      {"yol-tool", dir_ + "/bin/yol-tool", true},
      {"", "resolveAbsBinary: empty name", false},
      {"/nonexistent/x", "resolveAbsBinary: /nonexistent/x does not exist", false},
      {"yol-missing",
       R"(resolveAbsBinary: "yol-missing" not found in [/usr/bin /bin /usr/sbin /sbin] or PATH)",
       false},
  };
  for (const auto& c : cases) {
    auto got = resolveAbsBinary(c.name);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }

  // A relative PATH match is made absolute against the working directory.
  std::filesystem::current_path(dir_);
  ::setenv("PATH", "bin", 1);
  EXPECT_EQ(resolveAbsBinary("yol-tool").value(), dir_ + "/bin/yol-tool");
}

}  // namespace
}  // namespace yolvanex::exec
