#include "cmd/show_creds.h"

#include <fmt/format.h>

#include <cstdio>

#include "cmd/creds_file.h"
#include "cmd/store_paths.h"
#include "core/files.h"
#include "core/paths.h"

namespace yolvanex::cmd {

int cmdShowCreds(const Args&) {
  std::string path = core::path::Join(CommandLineStateDir(), kInitialCredsFile);
  auto content = core::ReadFile(path);
  if (!content) {
    if (content.error().Is(core::ErrorKind::kNotExist)) {
      fmt::print(stderr,
                 "No initial admin credentials file found at:\n"
                 "  {}\n"
                 "This panel's admin user was created before v1.0.0.\n"
                 "Reset with:   sudo adminPass <new_password>\n",
                 path);
      return 1;
    }
    fmt::print(stderr, "Failed to read {}: {}\n", path, content.error());
    return 2;
  }
  std::fwrite(content->data(), 1, content->size(), stdout);
  fmt::print(
      "# ------------------------------\n"
      "# File mode: 0600 (root-only).\n"
      "# Delete after login & password change:  sudo rm {}\n"
      "# Reset any time:  sudo adminPass <new_password>\n",
      path);
  return 0;
}

}  // namespace yolvanex::cmd
