#include "installer/site_account.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace yolvanex::installer {

core::Result<std::optional<SiteAccount>> lookupSiteAccount(std::string_view name_view) {
  const std::string name(name_view);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // "Not found" comes back as no entry, with 0 or one of these errors
    // depending on the NSS module.
    if (found == nullptr &&
        (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)) {
      return std::nullopt;
    }
    if (found == nullptr) {
      return core::Fail("user: lookup username {}: {}", name, core::ErrnoText(rc));
    }
    return SiteAccount{.uid = entry.pw_uid, .gid = entry.pw_gid, .home = entry.pw_dir};
  }
}

}  // namespace yolvanex::installer
