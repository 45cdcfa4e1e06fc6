/*
 * Stores snapshots of configuration files and the events that follow them, and reads both back. A
 * new version enters through AuditConfigCandidate, which checks the target, takes a baseline when
 * there is no history yet, and lets appendConfigVersion choose a number and PublishVersionFile
 * link the finished record into place. Outcomes go through AppendEvent into a separate file beside
 * the version, so a record is never rewritten; ConfigFileHistory joins the two again. A version
 * must exist before an event can be added to it. The internal helpers take no lock and rely on
 * their callers for configHistoryMu.
 */
#include "installer/config_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/clock.h"
#include "core/files.h"
#include "core/gotime.h"
#include "core/json.h"
#include "core/paths.h"
#include "installer/digest.h"
#include "installer/site_paths.h"

namespace yolvanex::installer {

std::mutex configHistoryMu;

namespace {

using core::Json;

constexpr std::string_view kDefaultHistoryRoot = "/var/lib/yolvanex/config-history";

std::string Now() { return core::FormatRFC3339Nano(core::SystemClock().Now()); }

// Nine digits with leading zeros make the sorted order of the names the numeric order:
// V000000002.json sorts before V000000010.json. This holds up to 999999999.
std::string VersionFileName(int version) { return fmt::format("V{:09d}.json", version); }

// The number in "V<digits>.json"; none for other names that the pattern
// V*.json also matches.
std::optional<int> VersionOfName(std::string_view name) {
  // Passing both tests means at least six characters, so the length subtraction below cannot wrap
  // around.
  if (!name.starts_with('V') || !name.ends_with(".json")) return std::nullopt;
  // "V000000012.json" has 15 characters; without the V and the five of ".json", the nine digits
  // "000000012" remain and parse to 12.
  std::string_view digits = name.substr(1, name.size() - 1 - 5);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the whole middle part, so "V12x.json" is turned down. A number too large
  // for an int is reported through ec instead of wrapping.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// V000000001.json → V000000001.events
std::string EventsFileOf(std::string_view version_file) {
  // The last five characters are cut unseen, so the argument must end in ".json". A full path
  // works as well as a bare name.
  return std::string(version_file.substr(0, version_file.size() - 5)) + ".events";
}

core::Error NotRegular(std::string_view path) {
  return core::Errorf("configuration must be a regular file: {}", path);
}

struct Baseline {
  std::string content;
  bool exists = false;
};

// What the file holds before its first recorded change. Site owners can swap
// a link in at any moment, so the file is opened without following one and
// checked on the open descriptor: root never copies another file into the
// history, where it could later be shown.
core::Result<Baseline> ReadBaseline(const std::string& path) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link. O_NONBLOCK keeps
  // the open of a FIFO from waiting for a writer, so the type check below gets to refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a valid baseline: empty content with exists false, which keeps it apart
    // from a file that is there but empty.
    if (errno == ENOENT) return Baseline{};
    if (errno == ELOOP) return std::unexpected(NotRegular(path));
    return core::Fail(core::PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return core::Fail(core::PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(NotRegular(path));
  }
  auto content = core::ReadAll(fd, path);
  ::close(fd);
  if (!content) return std::unexpected(content.error());
  return Baseline{std::move(*content), true};
}

}  // namespace

void to_json(core::Json& out, const ConfigCheckEvent& event) {
  out = Json{{"status", event.status}, {"detail", event.detail}, {"created_at", event.created_at}};
}

void to_json(core::Json& out, const ConfigFileVersion& version) {
  out = Json{{"version", version.version}, {"path", version.path},
             {"content", version.content}, {"exists", version.exists},
             {"action", version.action},   {"created_at", version.created_at},
             {"events", Json::array()}};
  // The key already holds an array, so a version without events encodes as [] and not as null.
  for (const auto& event : version.events) out["events"].push_back(event);
}

namespace {

// The time is taken here, when the event is encoded. The text has no line end; AppendEvent adds
// it.
core::Result<std::string> EncodeEvent(std::string_view status, std::string_view detail) {
  Json event = Json::object();
  event["status"] = status;
  event["detail"] = detail;
  event["created_at"] = Now();
  return core::EncodeJSON(event);
}

core::Result<ConfigCheckEvent> DecodeEvent(std::string_view line) {
  ConfigCheckEvent event;
  auto st = core::JsonFields()
                .Bind("status", &event.status)
                .Bind("detail", &event.detail)
                .Bind("created_at", &event.created_at)
                .Decode(line, core::JsonFields::Mode::kUnmarshal);
  if (!st) return std::unexpected(st.error());
  return event;
}

core::Result<ConfigFileVersion> DecodeVersion(std::string_view text) {
  ConfigFileVersion v;
  // Runs inside Decode below and fills v through the reference. A null counts as no events, while
  // a value that is neither null nor an array fails the whole record. appendConfigVersion writes
  // this array empty; ConfigFileHistory adds the events from the separate file after it.
  auto events = [&v](const Json& value) -> core::Status {
    if (value.is_null()) return core::Ok();
    if (!value.is_array()) {
      return core::Fail(
          core::Error(fmt::format("json: cannot unmarshal {} into Go struct field .events of type "
                                  "[]installer.ConfigCheckEvent",
                                  value.type_name()),
                      core::ErrorKind::kInvalid));
    }
    for (const Json& item : value) {
      ConfigCheckEvent event;
      // The item is already parsed JSON, so the fields are applied to it directly, where
      // DecodeEvent has to decode text.
      auto st = core::JsonFields()
                    .Bind("status", &event.status)
                    .Bind("detail", &event.detail)
                    .Bind("created_at", &event.created_at)
                    .Apply(item);
      if (!st) return st;
      v.events.push_back(std::move(event));
    }
    return core::Ok();
  };
  auto st = core::JsonFields()
                .Bind("version", &v.version)
                .Bind("path", &v.path)
                .Bind("content", &v.content)
                .Bind("exists", &v.exists)
                .Bind("action", &v.action)
                .Bind("created_at", &v.created_at)
                .Bind("events", std::function<core::Status(const Json&)>(events))
                .Decode(text, core::JsonFields::Mode::kUnmarshal);
  if (!st) return std::unexpected(st.error());
  return v;
}

// Makes `data` the version file `target` in one step: it is written and
// synced under a temporary name that the V*.json pattern never matches, then
// linked into place, which fails instead of replacing a file that is there.
// A crash leaves at most a stray temporary file, never a partial version.
core::Status PublishVersionFile(const std::string& dir, const std::string& target,
                                std::string_view data) {
  // The temporary file is in the target's own directory because a hard link cannot cross file
  // systems. mkostemp replaces the X characters in place, so from then on tmp holds the real name
  // for the unlink and the error messages.
  std::string tmp = dir + "/.pending-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return core::Fail(core::PathError("open", tmp, errno));
  // The error passed in is built before this body runs, so the unlink cannot change the errno it
  // reports. The descriptor is already closed by then.
  auto fail = [&](core::Error err) -> core::Status {
    ::unlink(tmp.c_str());
    return core::Fail(std::move(err));
  };
  if (auto st = core::WriteAll(fd, data, tmp); !st) {
    ::close(fd);
    return fail(st.error());
  }
  // The data is flushed before the link is made, so the final name does not appear ahead of the
  // content it stands for.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(core::PathError("sync", tmp, err));
  }
  if (::close(fd) != 0) return fail(core::PathError("close", tmp, errno));
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    // Reported as the exclusive creation it stands for ("open ...: file exists").
    return fail(core::PathError("open", target, errno));
  }
  ::unlink(tmp.c_str());
  return core::Ok();
}

}  // namespace

// The variable is read on every call, so a change takes effect at once. A relative value is
// resolved against the current directory, and if that fails it is only cleaned.
std::string configHistoryRoot() {
  const char* env = std::getenv("YOLVANEX_CONFIG_HISTORY_DIR");
  std::string root = env != nullptr && *env != '\0' ? env : std::string(kDefaultHistoryRoot);
  return core::path::Abs(root).value_or(core::path::Clean(root));
}

std::string configHistoryDir(std::string_view path) {
  return core::path::Join(configHistoryRoot(), Sha256Hex(path));
}

core::Result<std::vector<std::string>> historyFiles(std::string_view path) {
  std::string dir = configHistoryDir(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return core::Fail(core::PathError("open", dir, errno));
  }
  std::vector<std::string> files;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    // This also lets through names without a number, such as "Vx.json". Numbering and
    // NewestVersion sort those out with VersionOfName, but ConfigFileHistory decodes every match.
    if (name.starts_with('V') && name.ends_with(".json") && name.size() >= 6) {
      files.push_back(core::path::Join(dir, name));
    }
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Fail(core::PathError("readdirent", dir, err));
  // readdir promises no order, and NewestVersion depends on the highest number coming last among
  // the numbered names.
  std::sort(files.begin(), files.end());
  return files;
}

core::Result<int> appendConfigVersion(std::string_view path, std::string_view content,
                                      std::string_view action, bool exists) {
  std::string dir = configHistoryDir(path);
  // Checked before MkdirAll, so that no directory is created on the far side of a link.
  if (auto st = checkRealAncestors(dir); !st) return std::unexpected(st.error());
  if (auto st = core::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());

  // The highest number present plus one, not the count: a stray or missing
  // file must not make every later version collide with an existing name.
  auto files = historyFiles(path);
  if (!files) return std::unexpected(files.error());
  // Names without a number count as 0, and an empty directory gives version 1. With 1, 2 and 9
  // present the next version is 10; gaps are not filled.
  int highest = 0;
  for (const auto& file : *files)
    highest = std::max(highest, VersionOfName(core::path::Base(file)).value_or(0));
  const int version = highest + 1;

  Json record = Json::object();
  record["version"] = version;
  record["path"] = path;
  record["content"] = content;
  record["exists"] = exists;
  record["action"] = action;
  record["created_at"] = Now();
  record["events"] = Json::array();
  auto encoded = core::EncodeJSON(record);
  if (!encoded) return std::unexpected(encoded.error());

  // If another process has published the same number since the listing, the link fails and the
  // caller gets that error; there is no second attempt.
  if (auto st = PublishVersionFile(dir, core::path::Join(dir, VersionFileName(version)), *encoded);
      !st) {
    return std::unexpected(st.error());
  }
  return version;
}

// For a file without history this records two versions, baseline 1 and candidate 2, and returns 2.
// The content is not compared with anything, so an identical candidate still gets a new number. If
// the candidate fails after the baseline was recorded, the baseline stays and the next call does
// not add another.
core::Result<int> AuditConfigCandidate(std::string_view path_view, std::string_view content,
                                       std::string_view action, bool exists) {
  std::lock_guard lock(configHistoryMu);
  std::string path(path_view);
  if (auto st = checkRealAncestors(core::path::Dir(path)); !st) return std::unexpected(st.error());
  struct stat st;
  // lstat looks at a link itself and not at its target. A missing file is accepted, since the
  // candidate may be what creates it. ReadBaseline checks the type again on the open descriptor,
  // because the path can change in between.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(NotRegular(path));
  } else if (errno != ENOENT) {
    return core::Fail(core::PathError("lstat", path, errno));
  }

  auto files = historyFiles(path);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) {
    auto baseline = ReadBaseline(path);
    if (!baseline) return std::unexpected(baseline.error());
    auto recorded = appendConfigVersion(path, baseline->content, "baseline", baseline->exists);
    if (!recorded) return recorded;
  }
  return appendConfigVersion(path, content, action, exists);
}

namespace {

// Appends one event line to a recorded version; `sync` false leaves the
// sync to the caller, which covers several appends with one. The caller
// holds configHistoryMu.
core::Status AppendEvent(std::string_view path, int version, std::string_view status,
                         std::string_view detail, bool sync) {
  if (version < 1) return core::Fail("invalid configuration version");
  std::string version_file = core::path::Join(configHistoryDir(path), VersionFileName(version));
  struct stat st;
  // Without this check O_CREAT below would leave an events file that belongs to no version.
  if (::stat(version_file.c_str(), &st) != 0) {
    return core::Fail(core::PathError("stat", version_file, errno));
  }
  auto line = EncodeEvent(status, detail);
  if (!line) return std::unexpected(line.error());
  line->push_back('\n');

  std::string events_file = EventsFileOf(version_file);
  int fd = ::open(events_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::PathError("open", events_file, errno));
  core::Status result = core::WriteAll(fd, *line, events_file);
  // The first failure is the one reported: the sync is tried only after a good write, and a close
  // error counts only when nothing failed before it.
  if (result && sync && ::fsync(fd) != 0) {
    result = core::Fail(core::PathError("sync", events_file, errno));
  }
  if (::close(fd) != 0 && result) result = core::Fail(core::PathError("close", events_file, errno));
  return result;
}

// Makes every append to the history so far durable in one call: the
// history lives on one file system.
core::Status SyncHistory() {
  const std::string root = configHistoryRoot();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", root, errno));
  core::Status result = core::Ok();
  // syncfs flushes the whole file system behind the root, which covers events files in several
  // directories without opening each again.
  if (::syncfs(fd) != 0) result = core::Fail(core::PathError("sync", root, errno));
  ::close(fd);
  return result;
}

// The newest recorded version of the file (the highest number), none when
// it has no history yet.
core::Result<std::optional<ConfigFileVersion>> NewestVersion(std::string_view path) {
  auto files = historyFiles(path);
  if (!files) return std::unexpected(files.error());
  std::optional<ConfigFileVersion> newest;
  // Goes back from the last name and skips strays such as "Vx.json", which sort after the digits.
  // A newest record that cannot be read or decoded is an error, not a reason to fall back to an
  // older one. The events file is not read here.
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    if (!VersionOfName(core::path::Base(*it))) continue;
    auto text = core::ReadFile(*it);
    if (!text) return std::unexpected(text.error());
    auto version = DecodeVersion(*text);
    if (!version) return std::unexpected(version.error());
    newest = std::move(*version);
    break;
  }
  return newest;
}

}  // namespace

core::Status AuditConfigResult(std::string_view path, int version, std::string_view status,
                               std::string_view detail) {
  std::lock_guard lock(configHistoryMu);
  return AppendEvent(path, version, status, detail, /*sync=*/true);
}

core::Result<std::vector<ConfigFileVersion>> ConfigFileHistory(std::string_view path) {
  std::lock_guard lock(configHistoryMu);
  auto files = historyFiles(path);
  if (!files) return std::unexpected(files.error());
  std::vector<ConfigFileVersion> versions;
  versions.reserve(files->size());
  for (const auto& file : *files) {
    auto text = core::ReadFile(file);
    if (!text) return std::unexpected(text.error());
    auto version = DecodeVersion(*text);
    if (!version) return std::unexpected(version.error());

    auto events = core::ReadFile(EventsFileOf(file));
    // A version has no events file until its first event creates one, so a missing file means no
    // events.
    if (!events && !events.error().Is(core::ErrorKind::kNotExist)) {
      return std::unexpected(events.error());
    }
    std::string_view rest = events ? std::string_view(*events) : std::string_view();
    while (!rest.empty()) {
      size_t newline = rest.find('\n');
      // When no newline is left, find returns npos and substr takes all that remains, so a last
      // line without a line end is decoded too.
      std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      if (line.empty()) continue;
      auto event = DecodeEvent(line);
      if (!event) return std::unexpected(event.error());
      version->events.push_back(std::move(*event));
    }
    versions.push_back(std::move(*version));
  }
  // Sorts by the number inside the record, not by the file name. Records with equal numbers keep
  // their file name order.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return a.version > b.version; });
  return versions;
}

bool trackedConfigPath(std::string_view path) {
  // Suffixes are tested on the last component only, so /etc/x.conf.d/file is not tracked. The
  // prefixes are compared as plain text, without normalising the path first.
  std::string base = core::path::Base(path);
  auto ends_with_any = [&base](std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&base](std::string_view s) { return base.ends_with(s); });
  };
  if (path.starts_with("/etc/")) {
    return ends_with_any({".conf", ".cnf", ".service", ".ini"}) ||
           path.find("/pure-ftpd/conf/") != std::string_view::npos;
  }
  if (path.starts_with("/usr/local/lsws/conf/")) return true;
  if (path.starts_with("/opt/yolvanex/php/")) return ends_with_any({".ini"});
  if (path.starts_with("/srv/yolvanex/sites/"))
    return ends_with_any({".ini"}) || base == ".htaccess";
  return false;
}

// Call this before writing the file: it compares with what is on disk, so after the write the two
// would match and nothing would be recorded. Versions start at 1, so 0 cannot be mistaken for one.
core::Result<int> auditManagedWrite(std::string_view path, std::string_view content) {
  if (!trackedConfigPath(path)) return 0;
  auto current = core::ReadFile(path);
  if (!current && !current.error().Is(core::ErrorKind::kNotExist)) {
    return std::unexpected(current.error());
  }
  if (current && *current == content) return 0;
  return AuditConfigCandidate(path, content, "generated", true);
}

core::Status AuditOLSResult(const std::vector<std::string>& paths, std::string_view status,
                            std::string_view detail, RecordedVersions* known) {
  // Without a map from the caller, the local one still saves the lookup when a path occurs twice
  // in the same call.
  RecordedVersions local;
  RecordedVersions& versions = known != nullptr ? *known : local;
  core::Status result = core::Ok();
  bool appended = false;
  // The loop stops at the first path that fails. Events already appended for earlier paths stay
  // and are still synced below.
  for (const auto& path : paths) {
    auto content = core::ReadFile(path);
    if (!content) {
      result = std::unexpected(content.error());
      break;
    }
    // A version this run already matched against the same content stands
    // for the newest one: the history of a file changes only through these
    // calls, under the caller's run.
    int version = 0;
    if (auto seen = versions.find(path);
        seen != versions.end() && seen->second.content == *content) {
      version = seen->second.version;
    } else {
      std::optional<ConfigFileVersion> newest;
      {
        // Held for the lookup only. AuditConfigCandidate locks the same mutex, which is not
        // recursive, so it has to be free again before that call.
        std::lock_guard lock(configHistoryMu);
        auto found = NewestVersion(path);
        if (!found) {
          result = std::unexpected(found.error());
          break;
        }
        newest = std::move(*found);
      }
      // Testing exists matters for empty files: a version recorded as absent also has empty
      // content and would otherwise match.
      if (newest && newest->exists && newest->content == *content) {
        version = newest->version;
      } else {
        auto recorded = AuditConfigCandidate(path, *content, "host_check", true);
        if (!recorded) {
          result = std::unexpected(recorded.error());
          break;
        }
        version = *recorded;
      }
      versions[path] = RecordedVersion{.content = std::move(*content), .version = version};
    }
    std::lock_guard lock(configHistoryMu);
    result = AppendEvent(path, version, status, detail, /*sync=*/false);
    if (!result) break;
    appended = true;
  }
  // The events of every path are synced together before the answer.
  if (appended) {
    std::lock_guard lock(configHistoryMu);
    // A sync error is returned only when no path failed before it, so the first cause is kept.
    if (auto st = SyncHistory(); !st && result) result = st;
  }
  return result;
}

}  // namespace yolvanex::installer
