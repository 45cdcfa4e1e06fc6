#include "exec/command.h"

#include <chrono>

#include "core/paths.h"
#include "mailserver/mailserver.h"

namespace yolvanex::mailserver {

namespace {

// A hanging postmap or reload must not hold the caller's lock and
// transaction for long.
constexpr auto kCommandTimeout = std::chrono::seconds(30);

}  // namespace

core::Status Command(const core::Context& ctx, std::string_view program,
                     const std::vector<std::string>& args) {
  const core::Context bounded = ctx.WithTimeout(kCommandTimeout);
  std::string output;
  const core::Status st = exec::RunCommand(
      bounded,
      {.program = std::string(program), .args = args, .stderr_to = exec::StderrTo::kStdout},
      [&output](exec::OutputStream, std::string_view chunk) { output.append(chunk); });
  bounded.Cancel();
  if (st) return {};
  return core::Fail("{} failed: {}: {}", core::path::Base(program), st.error(), output);
}

}  // namespace yolvanex::mailserver
