/*
 * Runs the server's configuration test and turns its exit status and printed text into one status.
 */
#include "installer/webserver/ols_config_check.h"

#include <string>

#include "core/gotext.h"
#include "exec/command.h"

namespace yolvanex::installer {

core::Status validateOLS(const core::Context& ctx) {
  // Chunks are joined before the search, since a marker could be split between two of them.
  std::string output;
  core::Status run = exec::RunCommand(
      ctx,
      exec::Command{.program = std::string(kOpenLiteSpeedBinary),
                    .args = {"-t"},
                    .stderr_to = exec::StderrTo::kStdout},
      [&output](exec::OutputStream, std::string_view chunk) { output.append(chunk); });
  if (run && core::ToLowerASCII(output).find("[error]") == std::string::npos) return core::Ok();
  // A run that succeeded has no error to quote, hence "<nil>".
  return core::Fail("OpenLiteSpeed configuration check failed: {}\n{}",
                    run ? std::string("<nil>") : run.error().message(), output);
}

}  // namespace yolvanex::installer
