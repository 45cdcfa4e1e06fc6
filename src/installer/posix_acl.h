#pragma once

// POSIX access control lists of one entry, read and written through its
// handle (an O_PATH one included) as setfacl would write them, never
// through a name: a link swapped in for the entry after it was checked
// cannot carry an entry to the link's target.

#include <sys/types.h>

#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace yolvanex::installer {

enum class ACLList { kAccess, kDefault };

// What `setfacl -m u:<uid>:<perms>` does to one list of the entry: the
// user's entry is added or set to `perms` (read 4, write 2, execute 1), and
// the mask recomputed as the union of the group class. A default list that
// does not exist yet starts from the access list's owner, group and other
// entries, as setfacl starts one. Errors: "setfacl <shown>: <reason>".
core::Status SetUserACLEntry(const core::Fd& entry, ACLList list, uid_t uid, mode_t perms,
                             std::string_view shown);

// Whether `setfacl -m u:<uid>:<perms>` would leave that list of the entry
// as it is: the user's entry holds exactly `perms` and the mask is the one
// setfacl computes. A default list not made yet is not in place; an error
// answers no.
bool HoldsUserACLEntry(const core::Fd& entry, ACLList list, uid_t uid, mode_t perms);

// Replaces one list of the entry with exactly the owner, group and other
// entries that the nine bits of `mode` give, the user's entry with `perms`
// and the mask that entry needs (the union of the group class); named
// entries there before are gone. Errors as SetUserACLEntry's.
core::Status WriteUserACL(const core::Fd& entry, ACLList list, mode_t mode, uid_t uid, mode_t perms,
                          std::string_view shown);

}  // namespace yolvanex::installer
