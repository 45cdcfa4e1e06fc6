// The Linux user behind a hosting account, asked for and made through the
// host's own account tools.

#include <optional>
#include <string>
#include <string_view>

#include "core/gotext.h"
#include "exec/run.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/hosting_owner.h"
#include "handlers/websites/patterns.h"

namespace yolvanex::handlers {
namespace {

// The number `id -u <name>` or `id -g <name>` prints; nullopt when the
// command fails (for -u: no such user).
core::Result<std::optional<int64_t>> RunID(std::string_view flag, std::string_view name) {
  exec::RunResult run = exec::RunPrivileged("id", {std::string(flag), std::string(name)});
  if (run.error || run.exit_code != 0) return std::nullopt;
  auto id = core::Atoi(core::TrimSpace(run.stdout_text));
  if (!id || *id < 0) {
    return core::Fail("id {} {}: unexpected output {}", flag, name,
                      core::Quote(core::TrimSpace(run.stdout_text)));
  }
  return *id;
}

// The uid and gid of an existing user; an error when either is not known.
core::Result<std::optional<WebHandler::LinuxIdentity>> ReadIdentity(std::string_view name) {
  auto uid = RunID("-u", name);
  if (!uid) return std::unexpected(uid.error());
  if (!*uid) return std::nullopt;
  auto gid = RunID("-g", name);
  if (!gid) return std::unexpected(gid.error());
  if (!*gid) return core::Fail("id -g {} failed", name);
  return WebHandler::LinuxIdentity{.uid = static_cast<uid_t>(**uid),
                                   .gid = static_cast<gid_t>(**gid)};
}

}  // namespace

core::Result<WebHandler::LinuxIdentity> WebHandler::ensureSystemUser(std::string_view name) {
  if (!RE2::FullMatch(name, Patterns().linux_user_name)) {
    return core::Fail("invalid Linux owner identity");
  }
  auto existing = ReadIdentity(name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // An account the host made for itself is never adopted as an owner.
    if ((*existing)->uid < kFirstOwnerID || (*existing)->gid < kFirstOwnerID) {
      return core::Fail("refusing privileged system identity");
    }
    return **existing;
  }

  exec::RunResult added =
      exec::RunPrivileged("useradd", {"-m", "-s", "/bin/false", std::string(name)});
  if (added.error || added.exit_code != 0) {
    return core::Fail("useradd {} failed (code {}): {} {}", name, added.exit_code,
                      core::TrimSpace(added.stderr_text),
                      added.error ? added.error->message() : std::string("<nil>"));
  }
  auto made = ReadIdentity(name);
  if (!made) return std::unexpected(made.error());
  if (!*made) return core::Fail("failed to verify user {} after creation", name);
  return **made;
}

}  // namespace yolvanex::handlers
