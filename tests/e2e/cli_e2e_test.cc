// Runs the built program the way an administrator does, and checks what
// reaches the terminal and the exit code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/usage.h"
#include "exec/run.h"
#include "support/cli_test_support.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;

using testing::Binary;
using testing::RunWithEnv;

// Gives each test an empty directory of its own, removed afterwards with whatever the test left in
// it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/yol-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(CliTest, VersionAndHelp) {
  // Help counts as success yet goes to standard error, leaving standard output empty.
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
  // Spaces and capitals around the switch must not matter: " On " still hides the version number,
  // while "off" above keeps it.
  auto hidden = RunWithEnv({"YOLVANEX_NO_TECH_BANNER= On "}, Binary(), {"-v"});
  EXPECT_EQ(hidden.exit_code, 0);
  EXPECT_EQ(hidden.stdout_text, "yolvanex\n");
}

// The root check has to come before any look at the arguments: verify-component is run without its
// id here, and the expected answer is still the root error with code 1, not the usage text with
// code 2.
TEST_F(CliTest, RootOnlyCommandsRefuseOtherUsersFirst) {
  // The state directory is readable by anyone, so only the root check stops
  // the command.
  fs::permissions(dir_, fs::perms(0755));
  std::ofstream(dir_ + "/admin_initial_creds") << "# secret\n";
  for (const char* word : {"creds", "verify-component", "install-worker"}) {
    auto r = RunWithEnv({"YOLVANEX_DB_DIR=" + dir_ + "/db"}, "setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", Binary(), word});
    EXPECT_EQ(r.exit_code, 1) << word << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "Error: This command requires root. Re-run with sudo.\n");
  }
}

TEST_F(CliTest, VerifyComponentExitCodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "verify-component needs root";
  struct Case {
    std::string neighbour;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The expected code tells the refusals apart: 2 for no id or two of them, 3 when another panel
  // owns the host, 4 for an id without a verifier. The variable sets the neighbour, so no such
  // panel has to be installed.
  const Case cases[] = {
      {"native", {"verify-component"}, 2, "usage: yolvanex verify-component <component_id>\n"},
      {"native",
       {"verify-component", "a", "b"},
       2,
       "usage: yolvanex verify-component <component_id>\n"},
      {"Plesk",
       {"verify-component", "redis"},
       3,
       "component verification blocked: existing panel owns host services\n"},
      {"native",
       {"verify-component", "yol-nothing"},
       4,
       "no verifier for component \"yol-nothing\"\n"},
  };
  for (const auto& c : cases) {
    auto r = RunWithEnv({"YOLVANEX_PANEL_NEIGHBOUR=" + c.neighbour}, Binary(), c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.stdout_text, "");
  }
}

// Takes one path through three states in order: absent, a directory, then a regular file. The file
// stays in place for the last two runs, which must print the same text.
TEST_F(CliTest, ShowCreds) {
  if (::geteuid() != 0) GTEST_SKIP() << "show-creds needs root";
  // The credentials file is looked for beside the database directory, in its parent: with the
  // variable at dir_/db, that is dir_ itself.
  const std::string path = dir_ + "/admin_initial_creds";
  const std::vector<std::string> env = {"YOLVANEX_DB_DIR=" + dir_ + "/db"};

  auto missing = RunWithEnv(env, Binary(), {"show-creds"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.stderr_text, "No initial admin credentials file found at:\n  " + path +
                                     "\nThis panel's admin user was created before v1.0.0.\n"
                                     "Reset with:   sudo adminPass <new_password>\n");

  // A directory makes the read fail even for root, whom permission bits would not stop.
  fs::create_directory(path);
  auto unreadable = RunWithEnv(env, Binary(), {"admin-creds"});
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_EQ(unreadable.stderr_text,
            "Failed to read " + path + ": read " + path + ": is a directory\n");
  fs::remove(path);

  std::ofstream(path) << "#   Username: yol_spark\n#   Password: pw";  // no final newline
  // The file is printed byte for byte, so without a final newline the footer follows on the same
  // line, as "pw# ---".
  const std::string want =
      "#   Username: yol_spark\n#   Password: pw"
      "# ------------------------------\n"
      "# File mode: 0600 (root-only).\n"
      "# Delete after login & password change:  sudo rm " +
      path +
      "\n"
      "# Reset any time:  sudo adminPass <new_password>\n";
  // A surplus argument is accepted and changes nothing.
  auto printed = RunWithEnv(env, Binary(), {"initial-password", "ignored"});
  EXPECT_EQ(printed.exit_code, 0);
  EXPECT_EQ(printed.stdout_text, want);
  EXPECT_EQ(printed.stderr_text, "");

  // A link named after the command runs it, whatever its arguments say.
  fs::create_symlink(Binary(), dir_ + "/Yolvanex-Password.exe");
  // The link's capitals and .exe ending must not hide the command name. Had --help been obeyed,
  // standard output would be empty.
  auto linked = RunWithEnv(env, dir_ + "/Yolvanex-Password.exe", {"--help"});
  EXPECT_EQ(linked.exit_code, 0);
  EXPECT_EQ(linked.stdout_text, want);
}

}  // namespace
}  // namespace yolvanex::cmd
