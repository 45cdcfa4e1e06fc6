/*
 * Answers the two informational commands, and both end with exit code 0. The version goes to
 * standard output, the help text to standard error.
 */
#include "cmd/usage.h"

#include <fmt/format.h>

#include <cstdio>

#include "auth/environment.h"

namespace yolvanex::cmd {

// A raw string, so its line breaks and quotes reach the terminal as typed here. It has no final
// line break; cmdHelp adds it.
const std::string_view kHelpText =
    R"(yolvanex — the single-binary yolVanex control panel daemon + CLI.

USAGE:
  yolvanex [serve]              Run the HTTPS/WS daemon (default).
  yolvanex --version            Print version.
  yolvanex serve [--port N] [--db-dir D] [--jwt-secret S]
                   [--tls=true|false] [--tls-cert P] [--tls-key P]
  yolvanex show-creds                         (alias: initial-password, admin-creds)
  yolvanex adminpass <new_password>        (alias: adminPass, yolvanex-adminpass)
  yolvanex port <1-65535>                   (alias: yolvanex-port)

  yolvanex install-worker <state_dir> <job_id> <component_id> <db_dir>  [INTERNAL]
       Runs one component installation as a child worker so master daemon can kill on SIGTERM.

ENVIRONMENT (serve):
  YOLVANEX_PORT, YOLVANEX_DB_DIR, YOLVANEX_JWT_SECRET
  YOLVANEX_TLS (default=true; set false for plain HTTP)
  YOLVANEX_TLS_CERT, YOLVANEX_TLS_KEY     (override auto self-signed cert)

CLI ROOT-ONLY (show-creds, adminpass, port, install-worker):
  sudo yolvanex show-creds            → reads /var/lib/yolvanex/admin_initial_creds
  sudo yolvanex install-worker …   → child process for installer components)";

int cmdVersion() {
  // puts ends the line itself while fmt::print needs the "\n", so both branches print exactly one
  // line.
  if (auth::NoTechBanner()) {
    std::puts("yolvanex");
  } else {
    fmt::print("yolvanex {}\n", kVersion);
  }
  return 0;
}

int cmdHelp() {
  // The text is passed as an argument, not as the format string, so a brace in it would be printed
  // and not parsed.
  fmt::print(stderr, "{}\n", kHelpText);
  return 0;
}

}  // namespace yolvanex::cmd
