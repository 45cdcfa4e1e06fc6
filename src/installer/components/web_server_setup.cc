// The web server from the vendor's repository, with the ACL tools the site
// runtime needs for its sockets and trees.

#include "installer/real_installer.h"

namespace yolvanex::installer {

core::Status realInstaller::webServer() const {
  if (auto st = litespeedRepository(); !st) return st;
  if (auto st = packages({"openlitespeed", "acl"}); !st) return st;
  // The package's example site is served as an unprivileged user.
  if (auto st = input("", "chown", {"-R", "nobody:nogroup", "/usr/local/lsws/Example"}); !st) {
    return st;
  }
  return input("", "systemctl", {"enable", "--now", "lshttpd"});
}

}  // namespace yolvanex::installer
