#pragma once

// Running the built program from a test.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "exec/run.h"

namespace yolvanex::cmd::testing {

// The program under test: in YOL_BINARY_DIR, which is also where the build
// puts the tests.
inline std::string Binary() {
  if (const char* dir = std::getenv("YOL_BINARY_DIR"); dir != nullptr && *dir != 0) {
    return std::string(dir) + "/yolvanex";
  }
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "yolvanex").string();
}

// Runs `program` with `args` and the extra environment variables `env`
// ("NAME=value").
inline exec::RunResult RunWithEnv(const std::vector<std::string>& env, const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv = env;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return exec::Run("env", argv);
}

// The program itself with `args`.
inline exec::RunResult Yolvanex(const std::vector<std::string>& env,
                                const std::vector<std::string>& args) {
  return RunWithEnv(env, Binary(), args);
}

}  // namespace yolvanex::cmd::testing
