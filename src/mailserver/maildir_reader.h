#pragma once

// What the mailbox reader reads of a Maildir: the folders it knows, the
// message files of one folder, and the message ids that stay valid while a
// mail client moves a message from "new" to "cur" or changes its flags.
// Every access goes through the Maildir's confined handle and only reads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined_dir.h"
#include "core/error.h"

namespace yolvanex::mailserver {

struct MailFolder {
  std::string_view name;
  std::string_view dir;  // inside the Maildir; "" is the Maildir itself
};

// The folders the reader knows, in the order they are listed.
inline constexpr std::array<MailFolder, 6> kMailFolders = {{{"INBOX", ""},
                                                            {"Sent", ".Sent"},
                                                            {"Drafts", ".Drafts"},
                                                            {"Archive", ".Archive"},
                                                            {"Junk", ".Junk"},
                                                            {"Trash", ".Trash"}}};

// The folder of that exact name (letter case included), or null.
const MailFolder* FindMailFolder(std::string_view name);

// At most this many files of one folder ("new" and "cur" together) are
// listed.
inline constexpr size_t kFolderListLimit = 100000;

// One message file of a folder.
struct candidate {
  std::string path;    // relative to the Maildir
  std::string name;    // the file name
  std::string bucket;  // "new" or "cur"
  int64_t size = 0;
  int64_t modified = 0;  // Unix nanoseconds
};

// The regular files of the folder's "new", then its "cur", links,
// directories and special files passed over, as a directory that cannot be
// read is; newest first, equal times in descending byte order of names.
// More than kFolderListLimit files fail with kind kTooLarge.
core::Result<std::vector<candidate>> listFolder(const core::ConfinedDir& maildir,
                                                const MailFolder& folder);

// Whether a message of `bucket` named `name` counts as unread: every message
// of "new", and one whose flags (after the first ":2,") hold no "S".
bool unreadMessage(std::string_view bucket, std::string_view name);

// The message id: unpadded base64url of the folder name, NUL, the bucket,
// NUL and the file name up to its first ":2,".
std::string mailMessageID(std::string_view folder, std::string_view bucket, std::string_view name);

// The path relative to the Maildir of the message `id` names: the first
// regular file, in name order, of the id's bucket, then of "cur", then of
// "new", whose name up to its first ":2," is the id's. An id that does not
// decode to a known folder, a bucket and a plain file name fails with
// "invalid message ID"; a message not found with "does not exist" (kind
// kNotExist).
core::Result<std::string> locateMailMessage(const core::ConfinedDir& maildir, std::string_view id);

}  // namespace yolvanex::mailserver
