/*
 * Chooses between a direct run and one through sudo by the effective user id, and builds sudo's
 * arguments around the resolved absolute path.
 */
#include <unistd.h>

#include "exec/lookpath.h"
#include "exec/run.h"

namespace yolvanex::exec {

namespace {
constexpr std::string_view kSudo = "/usr/bin/sudo";
}  // namespace

RunResult RunSudo(std::string_view name, const std::vector<std::string>& args) {
  auto abs = resolveAbsBinary(name);
  if (!abs) {
    RunResult result;
    result.error = abs.error();
    return result;
  }
  std::vector<std::string> sudo_args;
  sudo_args.reserve(args.size() + 2);
  // The "--" ends sudo's own options, so nothing after it is taken for one.
  sudo_args.push_back("--");
  sudo_args.push_back(*abs);
  sudo_args.insert(sudo_args.end(), args.begin(), args.end());
  return Run(kSudo, sudo_args);
}

RunResult RunPrivileged(std::string_view name, const std::vector<std::string>& args) {
  if (::geteuid() == 0) return Run(name, args);
  return RunSudo(name, args);
}

}  // namespace yolvanex::exec
