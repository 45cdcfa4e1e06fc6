#include "installer/webserver/configuration_run.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>

#include "core/files.h"
#include "installer/config_history.h"
#include "installer/real_installer.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {
namespace {

constexpr auto kRecoveryRestartTimeout = std::chrono::seconds(60);

// Keeps what the rollback put back in the history, so that it shows the
// content the host serves again. Best effort: the history may be the very
// thing that failed the run.
void RecordRestored(const std::string& path, const std::string& content) {
  auto version = auditManagedWrite(path, content);
  if (version && *version > 0) (void)AuditConfigResult(path, *version, "written", kWrittenDetail);
}

}  // namespace

ConfigurationRun::ConfigurationRun(const realInstaller& r, std::string server_path,
                                   std::string server_found)
    : r_(r), server_path_(std::move(server_path)), server_found_(std::move(server_found)) {}

core::Status ConfigurationRun::Snapshot(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto content = core::ReadFile(path);
    if (content) {
      saved_.push_back({path, std::move(*content)});
    } else if (content.error().Is(core::ErrorKind::kNotExist)) {
      saved_.push_back({path, std::nullopt});
    } else {
      return std::unexpected(content.error());
    }
  }
  return core::Ok();
}

std::vector<std::string> ConfigurationRun::RecordedPaths() const {
  std::vector<std::string> paths;
  for (const Saved& saved : saved_) paths.push_back(saved.path);
  paths.push_back(server_path_);
  return paths;
}

// A plain atomic replacement (temporary file, fsync, rename) rather than the
// audited writer: a failing history must not keep the new configuration live.
void ConfigurationRun::Restore(const std::string& path, const std::optional<std::string>& content,
                               mode_t mode, std::vector<std::string>& failures) const {
  if (!content) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(core::PathError("remove", path, errno).message());
    }
    return;
  }
  if (auto st = core::WriteFileAtomic(path, *content, mode, /*sync=*/true); !st) {
    failures.push_back(st.error().message());
    return;
  }
  RecordRestored(path, *content);
}

core::Status ConfigurationRun::Finish(core::Status result) {
  if (state_ == State::kReading || state_ == State::kCommitted) return result;
  std::vector<std::string> failures;
  for (const Saved& saved : saved_) Restore(saved.path, saved.content, 0644, failures);
  Restore(server_path_, server_found_, 0640, failures);
  if (state_ == State::kRestarted) {
    // The run's own deadline may be what failed it.
    realInstaller again = r_;
    again.ctx = core::Context::Background().WithTimeout(kRecoveryRestartTimeout);
    if (auto st = again.input("", "systemctl", {"restart", "lsws"}); !st) {
      failures.push_back(st.error().message());
    }
  }
  state_ = State::kReading;
  if (failures.empty()) return result;
  std::string recovery = "configuration recovery failed: ";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) recovery += "\n";
    recovery += failures[i];
  }
  if (result) return core::Fail("{}", recovery);
  return core::Fail("{}\n{}", result.error(), recovery);
}

}  // namespace yolvanex::installer
