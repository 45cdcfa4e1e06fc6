/*
 * Edits an access control list in memory and writes it back whole, reaching the file through the
 * path that ProcFdPath gives for its open handle. SetUserACLEntry starts from the list in place
 * and WriteUserACL from mode bits; both end in PutUserEntry, which sets the user's entry, then the
 * mask, then writes. HoldsUserACLEntry makes the same edit on a copy and compares, so it writes
 * nothing.
 */
#include "installer/posix_acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/confined_dir.h"

namespace yolvanex::installer {
namespace {

acl_type_t TypeOf(ACLList list) {
  return list == ACLList::kDefault ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS;
}

// Owns one libacl list.
class ACL {
 public:
  // Null is accepted so that the result of a failed libacl call can be wrapped first and tested
  // afterwards.
  explicit ACL(acl_t acl = nullptr) : acl_(acl) {}
  ACL(ACL&& other) noexcept : acl_(std::exchange(other.acl_, nullptr)) {}
  ACL(const ACL&) = delete;
  ACL& operator=(const ACL&) = delete;
  ~ACL() {
    if (acl_ != nullptr) ::acl_free(acl_);
  }
  // A reference, because acl_create_entry and acl_calc_mask may move the list and store a new
  // pointer, which the destructor must then free.
  acl_t& get() { return acl_; }
  explicit operator bool() const { return acl_ != nullptr; }

 private:
  acl_t acl_;
};

// The entry of `tag` (and, for ACL_USER, of `uid`); nullptr when none.
acl_entry_t FindEntry(acl_t acl, acl_tag_t want, uid_t uid) {
  acl_entry_t entry = nullptr;
  // acl_get_entry gives 1 for an entry, 0 at the end and -1 on error; the last two both end the
  // search with nullptr.
  for (int rc = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); rc == 1;
       rc = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != want) continue;
    if (tag != ACL_USER) return entry;
    // The qualifier is an allocated copy, so it is freed on a match and on a mismatch alike.
    auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
    const bool found = qualifier != nullptr && *qualifier == uid;
    ::acl_free(qualifier);
    if (found) return entry;
  }
  return nullptr;
}

bool SetPerms(acl_entry_t entry, mode_t perms) {
  acl_permset_t permset;
  // Clearing first makes `perms` replace the old bits: 5 on an rwx entry leaves r-x.
  if (::acl_get_permset(entry, &permset) != 0 || ::acl_clear_perms(permset) != 0) return false;
  if ((perms & 4) && ::acl_add_perm(permset, ACL_READ) != 0) return false;
  if ((perms & 2) && ::acl_add_perm(permset, ACL_WRITE) != 0) return false;
  if ((perms & 1) && ::acl_add_perm(permset, ACL_EXECUTE) != 0) return false;
  return ::acl_set_permset(entry, permset) == 0;
}

// The user's entry set to `perms` (made when missing), the mask recomputed,
// and the list written to the entry.
core::Status PutUserEntry(ACL& acl, const std::string& proc, ACLList list, uid_t uid, mode_t perms,
                          std::string_view shown) {
  acl_entry_t entry = FindEntry(acl.get(), ACL_USER, uid);
  // The chain stops at the first failure, so errno still belongs to that step. The mask comes
  // after the permissions because it is their union: a group entry of r-x and a user entry of rwx
  // give rwx.
  const bool ok = (entry != nullptr || (::acl_create_entry(&acl.get(), &entry) == 0 &&
                                        ::acl_set_tag_type(entry, ACL_USER) == 0 &&
                                        ::acl_set_qualifier(entry, &uid) == 0)) &&
                  SetPerms(entry, perms) && ::acl_calc_mask(&acl.get()) == 0 &&
                  ::acl_set_file(proc.c_str(), TypeOf(list), acl.get()) == 0;
  if (!ok) return core::Fail(core::PathError("setfacl", shown, errno));
  return core::Ok();
}

// A default list made of the access list's owner, group and other entries.
ACL DefaultFromAccess(const std::string& proc) {
  ACL access(::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS));
  if (!access) return ACL();
  ACL out(::acl_init(4));
  if (!out) return ACL();
  // Named entries and the mask are not copied; PutUserEntry computes a mask for the new list. The
  // uid passed as 0 is ignored for these tags.
  for (acl_tag_t tag : {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER}) {
    acl_entry_t from = FindEntry(access.get(), tag, 0);
    acl_entry_t to = nullptr;
    if (from == nullptr || ::acl_create_entry(&out.get(), &to) != 0 ||
        ::acl_copy_entry(to, from) != 0) {
      return ACL();
    }
  }
  return out;
}

}  // namespace

core::Status SetUserACLEntry(const core::Fd& entry, ACLList list, uid_t uid, mode_t perms,
                             std::string_view shown) {
  const std::string proc = core::ProcFdPath(entry);
  ACL acl(::acl_get_file(proc.c_str(), TypeOf(list)));
  if (!acl) return core::Fail(core::PathError("setfacl", shown, errno));
  // A missing default list reads as an empty one, not as an error. A valid list needs owner, group
  // and other entries, so the user's entry alone could not be written.
  if (list == ACLList::kDefault && ::acl_entries(acl.get()) == 0) {
    ACL started = DefaultFromAccess(proc);
    if (!started) return core::Fail(core::PathError("setfacl", shown, errno));
    std::swap(acl.get(), started.get());
  }
  return PutUserEntry(acl, proc, list, uid, perms, shown);
}

bool HoldsUserACLEntry(const core::Fd& entry, ACLList list, uid_t uid, mode_t perms) {
  ACL held(::acl_get_file(core::ProcFdPath(entry).c_str(), TypeOf(list)));
  // Covers both the empty list and the -1 of an error.
  if (!held || ::acl_entries(held.get()) <= 0) return false;
  ACL changed(::acl_dup(held.get()));
  if (!changed) return false;
  acl_entry_t user = FindEntry(changed.get(), ACL_USER, uid);
  // With the user at rwx under a mask of r-x, the recomputed mask is rwx, so the copies differ and
  // the answer is no.
  return user != nullptr && SetPerms(user, perms) && ::acl_calc_mask(&changed.get()) == 0 &&
         ::acl_cmp(held.get(), changed.get()) == 0;
}

core::Status WriteUserACL(const core::Fd& entry, ACLList list, mode_t mode, uid_t uid, mode_t perms,
                          std::string_view shown) {
  // Set-id and sticky bits are dropped. For example, 0750 gives rwx, r-x and no access, and adding
  // a user with 7 makes the mask rwx.
  ACL acl(::acl_from_mode(mode & 0777));
  if (!acl) return core::Fail(core::PathError("setfacl", shown, errno));
  return PutUserEntry(acl, core::ProcFdPath(entry), list, uid, perms, shown);
}

}  // namespace yolvanex::installer
