// Certificate automation: certbot and its renewal timer. Certificates are
// requested per website later, never made up here.

#include "installer/real_installer.h"

namespace yolvanex::installer {

core::Status realInstaller::letsencrypt() const {
  if (auto st = packages({"certbot"}); !st) return st;
  Log("info",
      "Certbot installed. Certificates require a real domain resolving to this server; none are "
      "fabricated.");
  return input("", "systemctl", {"enable", "--now", "certbot.timer"});
}

}  // namespace yolvanex::installer
