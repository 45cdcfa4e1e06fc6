// Storage that belongs to no mailbox. A daemon killed between making a new
// mailbox's home and committing its row leaves the home behind while the row
// is rolled back, and the id is handed out again; the home must neither
// block that next mailbox nor be given to it, and it may hold mail delivered
// while the change was pending, so it is moved aside, never deleted.

#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/confined_dir.h"
#include "mailserver/internal.h"
#include "mailserver/mailserver.h"

namespace yolvanex::mailserver {

namespace {

constexpr std::string_view kQuarantineDir = "quarantine";
constexpr std::string_view kHomePrefix = "mailbox-";

// The id a home name stands for: "mailbox-" and a decimal id as HomeName
// writes it; nullopt for any other name.
std::optional<int64_t> HomeID(std::string_view name) {
  if (!name.starts_with(kHomePrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kHomePrefix.size());
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return std::nullopt;
  int64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

std::string Stamp(const core::Time& now) {
  const time_t seconds = static_cast<time_t>(now.Unix());
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

core::Status MkdirIfMissing(const core::ConfinedDir& root, const std::string& rel) {
  auto made = root.Mkdir(rel, 0700);
  if (made || !made.error().Is(core::ErrorKind::kExist)) return made;
  // Taken already: by the folder of an earlier move, never by anything else.
  auto st = root.Lstat(rel);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return core::Fail("mail quarantine is unsafe: {}", rel);
  return core::Ok();
}

}  // namespace

core::Result<std::vector<QuarantinedHome>> QuarantineStrayHomes(Querier& querier,
                                                                const core::Time& now) {
  std::vector<QuarantinedHome> moved;
  if (!ReachedWithoutLinks(kStorageRoot)) {
    return core::Fail(core::Error("mail storage root is unavailable or unsafe"));
  }
  auto root = core::ConfinedDir::Open(kStorageRoot);
  if (!root) return std::unexpected(root.error());
  auto names = root->ReadDir("");
  if (!names) return std::unexpected(names.error());

  // Every row counts, active or not: an inactive mailbox keeps its storage.
  auto rows = querier.Query("SELECT id FROM mailboxes");
  if (!rows) return std::unexpected(rows.error());
  std::set<int64_t> ids;
  while (rows->Next()) ids.insert(rows->Int64(0));
  if (auto done = rows->Err(); !done) return std::unexpected(done.error());
  rows->Close();

  const std::string folder = std::string(kQuarantineDir) + "/" + Stamp(now);
  bool folder_made = false;
  for (const std::string& name : *names) {
    auto id = HomeID(name);
    if (!id || ids.contains(*id)) continue;
    if (!folder_made) {
      folder_made = true;
      if (auto st = MkdirIfMissing(*root, std::string(kQuarantineDir)); !st) {
        return std::unexpected(st.error());
      }
      if (auto st = MkdirIfMissing(*root, folder); !st) return std::unexpected(st.error());
    }
    const std::string to = folder + "/" + name;
    // One that cannot be moved (a link planted there) is reported and the
    // others are still moved.
    auto st = root->Rename(name, to, RENAME_NOREPLACE);
    moved.push_back({.from = root->Shown(name),
                     .to = st ? root->Shown(to) : "",
                     .error = st ? "" : st.error().message()});
  }
  return moved;
}

}  // namespace yolvanex::mailserver
