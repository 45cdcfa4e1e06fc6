#include "cmd/store_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;

// Runs each case in a scratch working directory, with YOLVANEX_DB_DIR and the
// working directory put back afterwards.
class StorePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-paths-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    if (const char* v = std::getenv("YOLVANEX_DB_DIR")) old_env_ = v;
    ::unsetenv("YOLVANEX_DB_DIR");
  }
  void TearDown() override {
    if (old_env_) {
      ::setenv("YOLVANEX_DB_DIR", old_env_->c_str(), 1);
    } else {
      ::unsetenv("YOLVANEX_DB_DIR");
    }
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  std::string dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_env_;
};

TEST_F(StorePathsTest, SystemStore) {
  EXPECT_EQ(resolveSystemDB(), "/var/lib/yolvanex/db/system.db");
  fs::create_directory("dev-db");
  EXPECT_EQ(resolveSystemDB(), "/var/lib/yolvanex/db/system.db") << "needs the file itself";
  std::ofstream("dev-db/system.db").put('x');
  EXPECT_EQ(resolveSystemDB(), dir_ + "/dev-db/system.db");
  ::setenv("YOLVANEX_DB_DIR", "/data/db/", 1);
  EXPECT_EQ(resolveSystemDB(), "/data/db/system.db");
}

TEST_F(StorePathsTest, StateDirectory) {
  const std::string kDefault = "/var/lib/yolvanex";
  // Without ./dev-db the fallback is the service's directory.
  EXPECT_EQ(resolveFallbackStateDir(), kDefault);
  ::setenv("YOLVANEX_DB_DIR", (dir_ + "/data/db").c_str(), 1);
  EXPECT_EQ(CommandLineStateDir(), kDefault) << "a missing parent falls back";
  fs::create_directory("data");
  EXPECT_EQ(CommandLineStateDir(), dir_ + "/data");

  fs::create_directory("dev-db");
  EXPECT_EQ(resolveFallbackStateDir(), dir_);
  ::setenv("YOLVANEX_DB_DIR", (dir_ + "/missing/db").c_str(), 1);
  EXPECT_EQ(CommandLineStateDir(), dir_);
  // A relative store directory has no usable parent; the default's absence
  // here would again fall back to ./dev-db's directory.
  ::setenv("YOLVANEX_DB_DIR", "db", 1);
  EXPECT_EQ(CommandLineStateDir(), fs::exists(kDefault) ? kDefault : dir_);
}

TEST_F(StorePathsTest, DaemonStoreDirectory) {
  EXPECT_EQ(resolveServeStoreDir("/data//db/"), "/data/db");
  EXPECT_EQ(resolveServeStoreDir("stores/../db"), dir_ + "/db");
  // Without a flag: the service's directory, or a development one here.
  const bool installed = fs::exists("/var/lib/yolvanex/db");
  EXPECT_EQ(resolveServeStoreDir(""), installed ? "/var/lib/yolvanex/db" : dir_ + "/dev-db");
}

}  // namespace
}  // namespace yolvanex::cmd
