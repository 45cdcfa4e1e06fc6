#include "installer/siteruntime/site_account.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace yolvanex::installer {
namespace {

// Runs one reentrant name-service look-up (getpwnam_r, getgrnam_r), growing
// the buffer while the entry does not fit. Calls `found` with the entry, or
// answers nullopt when the name is unknown; `kind` ("user", "group") names
// the database in errors, as Go's os/user writes them.
template <typename Entry, typename Lookup, typename Found>
auto LookupByName(std::string_view kind, std::string_view name_view, Lookup lookup, Found found)
    -> core::Result<std::optional<decltype(found(std::declval<const Entry&>()))>> {
  const std::string name(name_view);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buffer(4096);
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    int rc = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // "Not found" comes back as no entry, with 0 or one of these errors
    // depending on the NSS module.
    if (result == nullptr &&
        (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)) {
      return std::nullopt;
    }
    if (result == nullptr) {
      return core::Fail("user: lookup {}name {}: {}", kind, name, core::ErrnoText(rc));
    }
    return found(entry);
  }
}

}  // namespace

core::Result<std::optional<SiteAccount>> lookupSiteAccount(std::string_view name) {
  return LookupByName<passwd>("user", name, ::getpwnam_r, [](const passwd& entry) {
    return SiteAccount{.uid = entry.pw_uid, .gid = entry.pw_gid, .home = entry.pw_dir};
  });
}

core::Result<std::optional<gid_t>> lookupGroup(std::string_view name) {
  return LookupByName<group>("group", name, ::getgrnam_r,
                             [](const group& entry) { return entry.gr_gid; });
}

}  // namespace yolvanex::installer
