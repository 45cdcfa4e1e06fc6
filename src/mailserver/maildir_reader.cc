/*
 * Lists the messages of one mail folder and finds a single one again from its id. The id holds
 * folder, bucket and the file name without flags, so a lookup reads the directories afresh and
 * compares shortened names rather than following a stored path. The decoded parts are checked
 * before any directory is opened. Listing and lookup both take just what lstat calls a regular
 * file.
 */
#include "mailserver/maildir_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/base64url.h"
#include "mailserver/maildir.h"

namespace yolvanex::mailserver {

namespace {

constexpr std::string_view kFlagsMark = ":2,";

// Without the mark, find gives npos and substr keeps the whole name, so "9.host:2,S" and "9.host"
// both yield "9.host".
std::string_view BaseName(std::string_view name) { return name.substr(0, name.find(kFlagsMark)); }

std::string BucketDir(const MailFolder& folder, std::string_view bucket) {
  return folder.dir.empty() ? std::string(bucket)
                            : std::string(folder.dir) + "/" + std::string(bucket);
}

// A plain file name of one directory: no path, no control of lines.
bool PlainName(std::string_view name) {
  // The length 5 is spelled out because the set ends in a NUL, which a view made from the bare
  // literal would drop.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

}  // namespace

const MailFolder* FindMailFolder(std::string_view name) {
  for (const MailFolder& folder : kMailFolders) {
    if (folder.name == name) return &folder;
  }
  return nullptr;
}

bool unreadMessage(std::string_view bucket, std::string_view name) {
  return bucket == "new" || unseenName(name);
}

core::Result<std::vector<candidate>> listFolder(const core::ConfinedDir& maildir,
                                                const MailFolder& folder) {
  std::vector<candidate> found;
  for (std::string_view bucket : {"new", "cur"}) {
    const std::string rel = BucketDir(folder, bucket);
    auto dir = maildir.OpenDir(rel);
    if (!dir) continue;
    const std::string shown = maildir.Shown(rel);
    auto names = core::ReadDirNames(*dir, shown);
    if (!names) continue;
    for (std::string& name : *names) {
      auto st = core::LstatAt(*dir, name, shown + "/" + name);
      if (!st || !S_ISREG(st->st_mode)) continue;
      // Both buckets fill the same vector, so the limit holds for their sum. Reaching it gives up
      // the whole list; no partial one is returned.
      if (found.size() >= kFolderListLimit) {
        return core::Fail(core::Error("mailbox folder is too large for the panel reader",
                                      core::ErrorKind::kTooLarge));
      }
      // Initialisers run in the order written: the path is built from the name before the name is
      // moved out. Swapping the two would build the path from a moved-from string.
      found.push_back(
          {.path = rel + "/" + name,
           .name = std::move(name),
           .bucket = std::string(bucket),
           .size = st->st_size,
           .modified = int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec});
    }
  }
  // The name decides between equal times because std::sort keeps no order among equal elements;
  // without it such messages could change places between two listings.
  std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  return found;
}

std::string mailMessageID(std::string_view folder, std::string_view bucket, std::string_view name) {
  std::string raw;
  raw.reserve(folder.size() + bucket.size() + name.size() + 2);
  raw.append(folder);
  raw.push_back('\0');
  raw.append(bucket);
  raw.push_back('\0');
  raw.append(BaseName(name));
  return core::Base64URL(raw);
}

core::Result<std::string> locateMailMessage(const core::ConfinedDir& maildir, std::string_view id) {
  const core::Error invalid("invalid message ID", core::ErrorKind::kInvalid);
  auto raw = core::DecodeBase64URL(id);
  if (!raw) return std::unexpected(invalid);
  std::vector<std::string_view> parts;
  std::string_view rest = *raw;
  // Each pass cuts off the part before the next NUL, and the tail is added after the loop.
  // "INBOX", NUL, "cur", NUL therefore gives three parts, the last one empty, which PlainName
  // refuses.
  for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1)) {
    parts.push_back(rest.substr(0, nul));
  }
  parts.push_back(rest);
  if (parts.size() != 3) return std::unexpected(invalid);
  const MailFolder* folder = FindMailFolder(parts[0]);
  if (folder == nullptr || (parts[1] != "new" && parts[1] != "cur") || !PlainName(parts[2])) {
    return std::unexpected(invalid);
  }
  // The other bucket is tried because the message may have moved since the id was made. An id from
  // "new" is searched as new, cur, new, so its own bucket is read twice when nothing matches.
  for (std::string_view bucket : {parts[1], std::string_view("cur"), std::string_view("new")}) {
    const std::string rel = BucketDir(*folder, bucket);
    auto dir = maildir.OpenDir(rel);
    if (!dir) continue;
    const std::string shown = maildir.Shown(rel);
    auto names = core::ReadDirNames(*dir, shown);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (BaseName(name) != parts[2]) continue;
      auto st = core::LstatAt(*dir, name, shown + "/" + name);
      // A matching name that is a link or a directory does not end the search; later names and
      // buckets are still tried.
      if (st && S_ISREG(st->st_mode)) return rel + "/" + name;
    }
  }
  return core::Fail(core::Error("does not exist", core::ErrorKind::kNotExist));
}

}  // namespace yolvanex::mailserver
