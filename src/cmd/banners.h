#pragma once

// What the daemon prints on standard output for the person starting it: the
// start banner, the one-time administrator banner and the addresses the
// panel can be reached at. Each returns the exact text to print.

#include <string>
#include <string_view>
#include <vector>

namespace yolvanex::cmd {

struct StartBannerInfo {
  std::string port;
  std::string db_dir;
  bool tls = true;
  std::string hostname;  // resolveListenHostname
};

struct AdminBannerInfo {
  std::string username;
  std::string password;
  std::string creds_file;  // full path of the initial-credentials file
  bool terminal = false;   // the password is shown only on a terminal
};

// `plain` is the no-tech form, without boxes.
std::string StartBanner(const StartBannerInfo& info, bool plain);
std::string AdminBanner(const AdminBannerInfo& info, bool plain);
std::string URLBanner(std::string_view scheme, std::string_view port,
                      const std::vector<std::string>& addresses, bool plain);

}  // namespace yolvanex::cmd
