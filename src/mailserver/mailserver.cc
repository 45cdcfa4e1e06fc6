#include "mailserver/mailserver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/gotext.h"
#include "core/paths.h"
#include "exec/run.h"

namespace yolvanex::mailserver {

namespace {

bool MarkerExists() {
  struct stat st {};
  return ::stat(std::string(kManagedMarker).c_str(), &st) == 0;
}

}  // namespace

core::Status Sync(const core::Context& ctx, db::Pool&) {
  if (!MarkerExists()) return core::Fail(core::Error("managed mail service is not configured"));
  if (auto st = ctx.Err(); !st) return st;
  // Writing the users file and maps arrives with the mail subsystem; until
  // then the host's files are left as they are.
  return {};
}

core::Status Command(const core::Context& ctx, std::string_view program,
                     const std::vector<std::string>& args) {
  const std::string name = core::path::Base(program);
  // The runner has no deadline of its own yet, so a context that has
  // already ended stops the command from being started at all.
  if (auto st = ctx.Err(); !st) {
    return core::Fail(core::Errorf("{} failed: {}: ", name, st.error()));
  }
  exec::RunResult result = exec::Run(program, args);
  if (!result.error && result.exit_code == 0) return {};
  const std::string output = result.stdout_text + result.stderr_text;
  const core::Error cause =
      result.error ? *result.error : core::Error(core::ExitStatusText(result.exit_code));
  return core::Fail(core::Errorf("{} failed: {}: {}", name, cause, output));
}

}  // namespace yolvanex::mailserver
