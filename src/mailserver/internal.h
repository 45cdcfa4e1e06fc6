#pragma once

// The pieces Sync and CreateMailbox are made of.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::mailserver {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The ids of the system account `yolmail`.
core::Result<Identity> virtualIdentity();

// The name of mailbox `id`'s home within the storage root ("mailbox-7").
std::string HomeName(int64_t id);

// True when `path` with every link resolved is `path` cleaned: no element
// of it is a link that could point it elsewhere.
bool ReachedWithoutLinks(std::string_view path);

// Replaces `path` whole: a ".yol-mail-*" file beside it gets `mode`, the
// owner and the content, is synced, then renamed over it.
core::Status atomicFile(std::string_view path, std::string_view content, mode_t mode, uid_t uid,
                        gid_t gid);

// Checks the Maildir tree of mailbox `id` below `root` and makes what is
// missing (0700, the given owner); a link or non-directory in the tree fails
// with "mailbox storage is unsafe: <relative path>". Directories present are
// left as they are.
core::Status ensureMailbox(std::string_view root, int64_t id, uid_t uid, gid_t gid);

}  // namespace yolvanex::mailserver
