#pragma once

// Reading a mailbox's Maildir: a handle confined to it, and the storage
// count the mailbox lists and snapshots show. Nothing here changes the
// Maildir.

#include <cstdint>
#include <string_view>

#include "core/confined_dir.h"
#include "core/error.h"

namespace yolvanex::mailserver {

// At most this many message files are counted.
inline constexpr int64_t kMaildirScanLimit = 100000;

// The Maildir of mailbox `id`, confined: nothing below it may leave it
// through ".." or a link. A Maildir whose path passes a link fails with
// "mailbox storage is unavailable or unsafe".
core::Result<core::ConfinedDir> mailRoot(int64_t id);

// Whether a message file's name says it is unseen: it has no ":2," flags
// part, or the flags lack "S".
bool unseenName(std::string_view name);

struct MailboxStats {
  int64_t bytes = 0;
  int64_t messages = 0;
  int64_t unread = 0;
  // The failure that stopped the count; the counts are those reached by then.
  core::Status error;
};

// Counts the regular files of every "cur" and "new" below the Maildir (its
// folders' included), never entering "tmp" or a link. A message is unread
// when its name has no ":2," flags part or the flags lack "S". Dovecot may
// move files meanwhile: an entry that vanished is passed over. Stops with
// "mailbox statistics scan limit reached" at the file after the limit.
MailboxStats mailboxStats(int64_t id);

}  // namespace yolvanex::mailserver
