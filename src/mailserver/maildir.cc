/*
 * Adds up the size, number and unread count of the messages in one mailbox's Maildir. The path is
 * first checked for links and opened as a confined handle; from there a recursive walk goes down
 * by directory descriptors, looking at each entry with lstat before it opens or counts it. Totals
 * go straight into the result, so a failure midway leaves what was counted beside the error.
 */
#include "mailserver/maildir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/paths.h"
#include "mailserver/internal.h"
#include "mailserver/mailserver.h"

namespace yolvanex::mailserver {

namespace {

// One walk: the counts so far and the rule for which files are messages.
class StatsWalk {
 public:
  explicit StatsWalk(MailboxStats& stats) : stats_(stats) {}

  // Walks the directory `dir`, whose path below the Maildir is `rel` (with
  // a leading "/", empty for the Maildir itself), in byte order of names.
  core::Status Walk(const core::Fd& dir, const std::string& rel, const std::string& shown) {
    auto names = core::ReadDirNames(dir, shown);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      const std::string child = rel + "/" + name;
      const std::string child_shown = shown + "/" + name;
      auto st = core::LstatAt(dir, name, child_shown);
      if (!st && st.error().sys_errno() == ENOENT) continue;
      if (!st) return std::unexpected(st.error());
      if (S_ISDIR(st->st_mode)) {
        if (name == "tmp") continue;
        // O_NOFOLLOW and O_DIRECTORY hold the lstat answer at open time: a directory swapped for a
        // link in between makes the open fail instead of leading the walk elsewhere.
        core::Fd sub(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.open() && errno == ENOENT) continue;
        if (!sub.open()) return core::Fail(core::PathError("open", child_shown, errno));
        if (auto walked = Walk(sub, child, child_shown); !walked) return walked;
        continue;
      }
      // The child path starts with "/", so "/new/1.host" and "/.Sent/cur/4.host" match while
      // "/dovecot.index" does not.
      if (!S_ISREG(st->st_mode) || !IsMessagePath(child)) continue;
      // Tested before adding, so exactly 100000 messages still succeed and the next one fails with
      // the count left at 100000.
      if (stats_.messages >= kMaildirScanLimit) {
        return core::Fail(
            core::Error("mailbox statistics scan limit reached", core::ErrorKind::kTooLarge));
      }
      stats_.bytes += st->st_size;
      ++stats_.messages;
      if (unseenName(name)) ++stats_.unread;
    }
    return {};
  }

 private:
  static bool IsMessagePath(std::string_view rel) {
    return rel.find("/cur/") != std::string_view::npos ||
           rel.find("/new/") != std::string_view::npos;
  }

  MailboxStats& stats_;
};

}  // namespace

bool unseenName(std::string_view name) {
  // For "1.host:2,RS" the mark is at 6, so the flags are read from 9 on: "RS", which is seen.
  const size_t flags = name.find(":2,");
  return flags == std::string_view::npos ||
         name.substr(flags + 3).find('S') == std::string_view::npos;
}

core::Result<core::ConfinedDir> mailRoot(int64_t id) {
  const std::string path = core::path::Join(Home(id), "Maildir");
  if (!ReachedWithoutLinks(path)) {
    return core::Fail(core::Error("mailbox storage is unavailable or unsafe"));
  }
  return core::ConfinedDir::Open(path);
}

MailboxStats mailboxStats(int64_t id) {
  MailboxStats stats;
  auto root = mailRoot(id);
  if (!root) {
    stats.error = std::unexpected(root.error());
    return stats;
  }
  auto dir = root->OpenDir("");
  if (!dir) {
    stats.error = std::unexpected(dir.error());
    return stats;
  }
  stats.error = StatsWalk(stats).Walk(*dir, "", root->root());
  return stats;
}

}  // namespace yolvanex::mailserver
