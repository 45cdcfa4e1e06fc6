/*
 * Changes the panel's port in a fixed order: check the argument, store the port, rewrite the
 * environment file, open the firewall, restart the service. Errors up to and including the store
 * end the command with 1. After that the new port stands, so a failed file update or restart only
 * prints a warning and the exit code stays 0. The link at the end is a convenience and is left out
 * when no address is found.
 */
#include "cmd/port.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/environment.h"
#include "cmd/env_file.h"
#include "cmd/firewall.h"
#include "cmd/root.h"
#include "cmd/service.h"
#include "cmd/store_paths.h"
#include "core/gotext.h"
#include "db/db.h"
#include "exec/run.h"

namespace yolvanex::cmd {

namespace {

// The port in canonical decimal ("+02053" is 2053), or nullopt.
std::optional<std::string> ParsePort(std::string_view arg) {
  auto n = core::Atoi(core::TrimSpace(arg));
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  // Printing the number again drops signs and leading zeros, so "+8090" cannot slip past the
  // comparison with "8090" in cmdPort.
  return std::to_string(*n);
}

// The host's first address as `hostname -I` lists it; empty when unknown.
std::string HostAddress() {
  // The exit status is not looked at: a failed command leaves the output empty, which cmdPort
  // takes as no address.
  exec::RunResult r = exec::Run("sh", {"-c", "hostname -I 2>/dev/null | awk '{print $1}'"});
  return std::string(core::TrimSpace(r.stdout_text));
}

std::string Scheme() {
  // This is the command's own environment, not the service's file. Unset, or anything but "0" or
  // "false" in any case, means https.
  const char* tls = std::getenv("YOLVANEX_TLS");
  std::string value = tls != nullptr ? tls : "";
  return value == "0" || core::ToLowerASCII(value) == "false" ? "http" : "https";
}

}  // namespace

int cmdPort(const Args& args) {
  if (!requireRoot()) return 1;
  if (args.empty()) {
    std::fputs(
        "Usage: yolvanex port <new_port_number_1-65535>\n"
        "       yolvanex-port <new_port_number_1-65535>     (symlink alias)\n",
        stderr);
    return 1;
  }
  auto port = ParsePort(args.front());
  if (!port) {
    std::fputs("Error: invalid port. Must be an integer between 1 and 65535.\n", stderr);
    return 1;
  }
  if (*port == "8090" && auth::PanelNeighbour() == "CYBERPANEL") {
    std::fputs("CyberPanel reserves port 8090; choose 2053 or another free port.\n", stderr);
    return 1;
  }

  const std::string db_path = resolveSystemDB();
  {
    auto store = db::openSQLiteWAL(db_path);
    if (!store) {
      fmt::print(stderr, "Error: open {}: {}\n", db_path, store.error());
      return 1;
    }
    auto upsert = (*store)->Exec(
        "INSERT INTO settings(key,value,updated_at) VALUES('panel_port',?,CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=CURRENT_TIMESTAMP",
        *port);
    (void)(*store)->Close();
    // The result is checked only after closing, so the store is released on both paths and before
    // the service restarts.
    if (!upsert) {
      fmt::print(stderr, "Error: settings UPSERT panel_port: {}\n", upsert.error());
      return 1;
    }
  }
  fmt::print("✅ settings.panel_port → {} (stored in {})\n", *port, db_path);

  // From here on the port is stored; later failures are only warned about.
  const std::string env_file(auth::kServiceEnvFile);
  if (auto written = writeEnvPort(env_file, *port); !written) {
    fmt::print(stderr, "⚠️  Warning: could not update {} ({}). Manual fix required.\n",
               env_file, written.error());
  } else {
    fmt::print("✅ {} → YOLVANEX_PORT={}\n", env_file, *port);
  }

  fmt::print("🛡️   Reconfiguring firewall for port {}/tcp …\n", *port);
  // Into a pipe or file, standard output is held back, and without the flush this line could
  // appear after warnings on the unbuffered standard error.
  std::fflush(stdout);
  applyFirewallPort(*port);

  fmt::print("🔄 Restarting {} …\n", kServiceName);
  std::fflush(stdout);
  if (auto restarted = restartService(); !restarted) {
    fmt::print(stderr, "⚠️  Warning: systemctl restart {} failed ({}). Restart manually.\n",
               kServiceName, restarted.error());
    // The port is already stored, so a failed restart does not fail the command; only the success
    // lines are skipped.
    return 0;
  }

  fmt::print("✅ Success. yolVanex now listens on port {}.\n", *port);
  const std::string address = HostAddress();
  if (!address.empty()) {
    const std::string scheme = Scheme();
    fmt::print("   → {}://{}:{}/\n", scheme, address, *port);
    if (scheme == "https") {
      std::puts(
          "     (self-signed cert by default → accept browser warning, or set "
          "YOLVANEX_TLS_CERT/KEY)");
    }
  }
  return 0;
}

}  // namespace yolvanex::cmd
