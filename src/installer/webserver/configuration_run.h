#pragma once

// One run that replaces a set of generated web-server files as a whole: the
// files' contents before the run, the state the run has reached, and the
// rollback that puts every file back (and restarts the server again when it
// had been restarted) on any way out short of a commit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::installer {

struct realInstaller;

class ConfigurationRun {
 public:
  // reading: nothing written yet; armed: files are being written and a
  // failure restores them; tested: the server's test passed; restarted: a
  // failure also restarts the server again; committed: nothing is undone.
  enum class State { kReading, kArmed, kTested, kRestarted, kCommitted };

  // `server_path` is the server configuration and `server_found` its
  // content as the run found it.
  ConfigurationRun(const realInstaller& r, std::string server_path, std::string server_found);

  // Reads every path as it is now; a missing file is remembered as missing,
  // any other failure is returned (nothing has been written yet).
  core::Status Snapshot(const std::vector<std::string>& paths);
  // The snapshot paths followed by the server configuration: the files whose
  // history records the test and apply outcome.
  std::vector<std::string> RecordedPaths() const;

  void Arm() { state_ = State::kArmed; }
  void Tested() { state_ = State::kTested; }
  void Restarted() { state_ = State::kRestarted; }
  void Commit() { state_ = State::kCommitted; }
  State state() const { return state_; }

  // Ends the run with `result`: once armed and not committed, restores every
  // snapshot file and the server configuration and, after a restart,
  // restarts the server again under a fresh 60 s deadline. What the rollback
  // could not do is added as the line "configuration recovery failed: ...",
  // one error per line.
  core::Status Finish(core::Status result);

 private:
  struct Saved {
    std::string path;
    std::optional<std::string> content;  // none: the file did not exist
  };

  void Restore(const std::string& path, const std::optional<std::string>& content, mode_t mode,
               std::vector<std::string>& failures) const;

  const realInstaller& r_;
  std::string server_path_;
  std::string server_found_;
  std::vector<Saved> saved_;
  State state_ = State::kReading;
};

}  // namespace yolvanex::installer
