// Runs the built program the way an administrator does, and checks what
// reaches the terminal and the exit code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/usage.h"
#include "exec/run.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;

// The program under test: in YOL_BINARY_DIR, which is also where the build
// puts this test.
std::string Binary() {
  if (const char* dir = std::getenv("YOL_BINARY_DIR"); dir != nullptr && *dir != 0) {
    return std::string(dir) + "/yolvanex";
  }
  return (fs::read_symlink("/proc/self/exe").parent_path() / "yolvanex").string();
}

// Runs `program` with `args` and the extra environment variables `env`.
exec::RunResult RunWithEnv(const std::vector<std::string>& env, const std::string& program,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = env;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return exec::Run("env", argv);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(CliTest, VersionAndHelp) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = exec::Run(Binary(), {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, std::string(kHelpText) + "\n");
  }
  for (const char* flag : {"--version", "-v"}) {
    auto r = RunWithEnv({"YOLVANEX_NO_TECH_BANNER=off"}, Binary(), {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "yolvanex 1.0.0\n");
  }
}

TEST_F(CliTest, RootOnlyCommandsRefuseOtherUsersFirst) {
  // The state directory is readable by anyone, so only the root check stops
  // the command.
  fs::permissions(dir_, fs::perms(0755));
  std::ofstream(dir_ + "/admin_initial_creds") << "# secret\n";
  for (const char* word : {"creds", "verify-component"}) {
    auto r = RunWithEnv({"YOLVANEX_DB_DIR=" + dir_ + "/db"}, "setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", Binary(), word});
    EXPECT_EQ(r.exit_code, 1) << word << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "Error: This command requires root. Re-run with sudo.\n");
  }
}

TEST_F(CliTest, ShowCreds) {
  if (::geteuid() != 0) GTEST_SKIP() << "show-creds needs root";
  const std::string path = dir_ + "/admin_initial_creds";
  const std::vector<std::string> env = {"YOLVANEX_DB_DIR=" + dir_ + "/db"};

  auto missing = RunWithEnv(env, Binary(), {"show-creds"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.stderr_text, "No initial admin credentials file found at:\n  " + path +
                                     "\nThis panel's admin user was created before v1.0.0.\n"
                                     "Reset with:   sudo adminPass <new_password>\n");

  fs::create_directory(path);
  auto unreadable = RunWithEnv(env, Binary(), {"admin-creds"});
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_EQ(unreadable.stderr_text,
            "Failed to read " + path + ": read " + path + ": is a directory\n");
  fs::remove(path);

  std::ofstream(path) << "#   Username: yol_spark\n#   Password: pw";  // no final newline
  const std::string want =
      "#   Username: yol_spark\n#   Password: pw"
      "# ------------------------------\n"
      "# File mode: 0600 (root-only).\n"
      "# Delete after login & password change:  sudo rm " +
      path +
      "\n"
      "# Reset any time:  sudo adminPass <new_password>\n";
  auto printed = RunWithEnv(env, Binary(), {"initial-password", "ignored"});
  EXPECT_EQ(printed.exit_code, 0);
  EXPECT_EQ(printed.stdout_text, want);
  EXPECT_EQ(printed.stderr_text, "");

  // A link named after the command runs it, whatever its arguments say.
  fs::create_symlink(Binary(), dir_ + "/Yolvanex-Password.exe");
  auto linked = RunWithEnv(env, dir_ + "/Yolvanex-Password.exe", {"--help"});
  EXPECT_EQ(linked.exit_code, 0);
  EXPECT_EQ(linked.stdout_text, want);
}

}  // namespace
}  // namespace yolvanex::cmd
