/*
 * Runs writeEnvPort on real files in a temporary directory and checks the resulting text, the file
 * mode and the cases in which the file must stay untouched.
 */
#include "cmd/env_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-envfile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Only the path is set, not the file, so each test decides whether one exists.
    path_ = dir_ + "/yolvanex.env";
  }
  void TearDown() override { fs::remove_all(dir_); }

  mode_t Mode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(EnvFileTest, RewritesOnlyThePortLines) {
  struct Case {
    std::string before, after;
  };
  // An indented port line is replaced along with its blanks, while a commented one stays.
  // "YOLVANEX_PORTS=" does not match because the key compared includes the "=". Rewriting also
  // turns "\r\n" into "\n" and ends the last line.
  const Case cases[] = {
      {"# service settings\nYOLVANEX_PORT=8090\nYOLVANEX_TLS=true\n  YOLVANEX_PORT= 1\n",
       "# service settings\nYOLVANEX_PORT=2053\nYOLVANEX_TLS=true\nYOLVANEX_PORT=2053\n"},
      {"YOLVANEX_DB_DIR=/data/db\n# YOLVANEX_PORT=1\n\nX=1",
       "YOLVANEX_DB_DIR=/data/db\n# YOLVANEX_PORT=1\n\nX=1\nYOLVANEX_PORT=2053\n"},
      {"A=1\r\nYOLVANEX_PORTS=9\r\n", "A=1\nYOLVANEX_PORTS=9\nYOLVANEX_PORT=2053\n"},
      {"", "YOLVANEX_PORT=2053\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // 0600 differs from the 0640 of a new file, so the mode check proves that the old mode was
    // carried over.
    ASSERT_TRUE(core::WriteFileAtomic(path_, c.before, 0600));
    ASSERT_TRUE(writeEnvPort(path_, "2053"));
    EXPECT_EQ(core::ReadFile(path_).value(), c.after);
    EXPECT_EQ(Mode(), 0600u) << "an existing file keeps its mode";
  }
}

TEST_F(EnvFileTest, NewFileIs0640) {
  mode_t old = ::umask(0);
  auto st = writeEnvPort(path_, "9000");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(core::ReadFile(path_).value(), "YOLVANEX_PORT=9000\n");
  EXPECT_EQ(Mode(), 0640u);
}

TEST_F(EnvFileTest, UnreadableFileIsLeftAlone) {
  // The middle line is 65537 bytes, one over the limit. The port line after it would be rewritten
  // if the lines were not all checked before writing.
  const std::string long_line = "A=1\n" + std::string(64 * 1024 + 1, 'x') + "\nYOLVANEX_PORT=1\n";
  ASSERT_TRUE(core::WriteFileAtomic(path_, long_line, 0644));
  auto st = writeEnvPort(path_, "2053");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + path_ + ": line longer than 64 KiB");
  EXPECT_EQ(core::ReadFile(path_).value(), long_line);

  fs::remove(path_);
  // A directory fails to read with an error other than "not exist", so it must be reported and not
  // taken for a new file.
  fs::create_directory(path_);
  EXPECT_EQ(writeEnvPort(path_, "2053").error().message(), "read " + path_ + ": is a directory");
}

}  // namespace
}  // namespace yolvanex::cmd
