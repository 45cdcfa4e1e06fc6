#pragma once

// The append-only history of every configuration file the system generates or
// lets an administrator edit: each recorded version's full content, and per
// version the events that followed it (checks, writes, applies, recoveries).
// Versions are never changed or removed.
//
// Layout: <root>/<sha256 of the path>/V000000001.json (one compact JSON
// record, mode 0600, never rewritten) and V000000001.events (one JSON event
// per line). The root is $YOLVANEX_CONFIG_HISTORY_DIR, or
// /var/lib/yolvanex/config-history when that is unset or empty.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace yolvanex::installer {

struct ConfigCheckEvent {
  std::string status;
  std::string detail;
  std::string created_at;  // RFC 3339 in UTC, fraction as needed

  friend bool operator==(const ConfigCheckEvent&, const ConfigCheckEvent&) = default;
};

struct ConfigFileVersion {
  int version = 0;
  std::string path;
  std::string content;
  bool exists = false;
  std::string action;
  std::string created_at;
  std::vector<ConfigCheckEvent> events;
};

// The records in the keys and order of the version and events files.
void to_json(core::Json& out, const ConfigCheckEvent& event);
void to_json(core::Json& out, const ConfigFileVersion& version);

// Serialises the history calls of this process. Held by AuditConfigCandidate,
// AuditConfigResult and ConfigFileHistory for their whole run; never take it
// around those calls. Other processes are kept apart only by the exclusive
// publication of each version file.
extern std::mutex configHistoryMu;

// The history root in use, absolute.
std::string configHistoryRoot();

// The history directory of the file at `path`, hashed as given.
std::string configHistoryDir(std::string_view path);

// The names of the version files ("V*.json") in the path's history directory;
// none when it does not exist.
core::Result<std::vector<std::string>> historyFiles(std::string_view path);

// Records one version with the next free number and returns that number.
// The caller holds configHistoryMu.
core::Result<int> appendConfigVersion(std::string_view path, std::string_view content,
                                      std::string_view action, bool exists);

// Records a candidate version of the file, preceded by a "baseline" of what is
// on disk when the file has no history yet. Returns the candidate's number.
core::Result<int> AuditConfigCandidate(std::string_view path, std::string_view content,
                                       std::string_view action, bool exists);

// Appends one event to a recorded version.
core::Status AuditConfigResult(std::string_view path, int version, std::string_view status,
                               std::string_view detail);

// Every recorded version of the file, newest first, each with its events.
core::Result<std::vector<ConfigFileVersion>> ConfigFileHistory(std::string_view path);

// Whether writes to the path are recorded in the history.
bool trackedConfigPath(std::string_view path);

// Records `content` as a "generated" version when the path is tracked and the
// file does not already hold exactly that; returns 0 when nothing was recorded.
core::Result<int> auditManagedWrite(std::string_view path, std::string_view content);

// The version a host check matched for a file's content, kept by a run that
// records several outcomes against the same files.
struct RecordedVersion {
  std::string content;
  int version = 0;
};
using RecordedVersions = std::map<std::string, RecordedVersion, std::less<>>;

// Records the outcome of a host check or apply against what each file holds
// now, adding a "host_check" version first where that differs from the newest.
// With `known`, a file whose content is the one recorded there by an earlier
// call of the same run is not looked up in its history again.
core::Status AuditOLSResult(const std::vector<std::string>& paths, std::string_view status,
                            std::string_view detail, RecordedVersions* known = nullptr);

}  // namespace yolvanex::installer
