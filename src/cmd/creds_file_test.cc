/*
 * Checks the credentials file on a real temporary directory with a fixed clock: its text, its
 * modes, the write-once rule and the error for an unusable state directory.
 */
#include "cmd/creds_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "core/files.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;

class CredsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-creds-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  // This is 2026-10-30 08:46:40 UTC plus 123 ms; the expected texts show whole seconds, so they
  // also prove that the fraction is dropped.
  core::FakeClock clock_{core::Time::FromUnix(1'793'350'000, 123'000'000)};
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(CredsFileTest, WritesOnceWithMode0600) {
  // With the umask cleared, the modes checked below are the ones the code asked for. It is
  // restored before the first ASSERT, which could leave the test early.
  mode_t old_umask = ::umask(0);
  std::string state = dir_ + "/state/lib";
  auto path = writeInitialAdminCreds(state, "yol_spark", "s3cret pass", false, clock_);
  ::umask(old_umask);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, state + "/admin_initial_creds");
  EXPECT_EQ(ModeOf(state), 0755u);
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(core::ReadFile(*path).value(),
            "# yolVanex initial admin credentials — created 2026-10-30T08:46:40Z\n"
            "# Delete this file after you change the password.\n"
            "#\n"
            "#   Username: yol_spark\n"
            "#   Password: s3cret pass\n"
            "#\n"
            "# Or reset anytime with:  sudo adminPass <new_password>\n");

  // A second start never replaces it, nor leaves temporary files behind.
  auto again = writeInitialAdminCreds(state, "other", "other", true, clock_);
  ASSERT_TRUE(again);
  // The second call differs in user, password and development flag, yet must return the same path
  // and leave the first password in the file.
  EXPECT_EQ(*again, *path);
  EXPECT_NE(core::ReadFile(*path).value().find("s3cret pass"), std::string::npos);
  // One entry means that the temporary name was unlinked after the hard link was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST_F(CredsFileTest, DevelopmentWarningAndLocalTime) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Berlin is back on winter time by 30 October, so 08:46:40 UTC must read 09:46:40+01:00.
  std::string text = InitialCredsText("u", "p", true, clock_.Now());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string rule = "# " + std::string(66, '#') + "\n";
  EXPECT_TRUE(text.starts_with(
      "# yolVanex initial admin credentials — created 2026-10-30T09:46:40+01:00\n"));
  EXPECT_TRUE(text.ends_with("# Or reset anytime with:  sudo adminPass <new_password>\n\n" + rule +
                             "# WARNING — DEV-ONLY static password. DO NOT COPY THIS CRED FILE "
                             "TO PRODUCTION.\n" +
                             rule));
}

TEST_F(CredsFileTest, StateDirectoryErrors) {
  // A plain file stands where a parent directory is needed, so the error names that component, not
  // the full state path.
  ASSERT_TRUE(core::WriteFile(dir_ + "/file", "x", 0644));
  auto path = writeInitialAdminCreds(dir_ + "/file/state", "u", "p", false, clock_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "mkdir state dir: mkdir " + dir_ + "/file: not a directory");
}

}  // namespace
}  // namespace yolvanex::cmd
