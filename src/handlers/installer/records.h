#pragma once

// The installation job records: what the writers of InstallerHandler store,
// and the two time forms its rows hold. The store sets most times itself
// (CURRENT_TIMESTAMP, UTC); the few the daemon sets from its own clock are
// written in UTC too, so that ORDER BY, which compares the texts, and the
// age of a heartbeat mean the same for both.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace yolvanex::handlers {

// The roles of installer_process_registry rows.
inline constexpr std::string_view kRoleMasterSupervisor = "master_supervisor";
inline constexpr std::string_view kRoleInstallWorker = "install_worker";

// A process that was started for a job: its pid (which is also its process
// group, as it leads one) and the program it runs.
struct installerProcess {
  int64_t pid = 0;
  std::string exe_path;
};

// An error's text for a store column: "" without an error, the whole text up
// to 500 bytes, else its first 500 bytes followed by "…".
std::string safeDBErrMsg(const core::Error& err);
std::string safeDBErrMsg(const core::Status& st);

// A time of the daemon's clock as stored in a DATETIME column: Go's time text
// in UTC ("2026-12-16 08:45:05.123456789 +0000 UTC").
std::string storedDaemonTime(const core::Time& t);

// How long before `now` a stored DATETIME value lies; nullopt when the text
// is empty or not a stored time.
std::optional<std::chrono::nanoseconds> storedTimeAge(std::string_view stored,
                                                      const core::Time& now);

// A stored JSON list of component ids; null reads as an empty list, an
// empty text is an error (the decoder's own message).
core::Result<std::vector<std::string>> decodeIDList(std::string_view text);

}  // namespace yolvanex::handlers
