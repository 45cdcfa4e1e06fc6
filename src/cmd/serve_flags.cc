#include "cmd/serve_flags.h"

#include <cstdlib>

#include "cmd/flagset.h"
#include "core/gotext.h"

namespace yolvanex::cmd {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

ServeFlags ServeFlagDefaults(std::string_view neighbour) {
  ServeFlags d;
  d.port = Env("YOLVANEX_PORT");
  if (d.port.empty()) d.port = neighbour == "CYBERPANEL" ? "2053" : "8090";
  d.db_dir = Env("YOLVANEX_DB_DIR");
  d.jwt_secret = Env("YOLVANEX_JWT_SECRET");
  // Only these two spellings turn TLS off; anything else ("no", "off")
  // keeps it on, so that a typo never exposes the panel over plain HTTP.
  const std::string tls = Env("YOLVANEX_TLS");
  d.tls = !(tls == "0" || core::ToLowerASCII(tls) == "false");
  d.tls_cert = Env("YOLVANEX_TLS_CERT");
  d.tls_key = Env("YOLVANEX_TLS_KEY");
  return d;
}

std::optional<ServeFlags> ParseServeFlags(const Args& args, ServeFlags defaults, std::FILE* err,
                                          int* exit_code) {
  ServeFlags f = std::move(defaults);
  FlagSet set("serve");
  set.Bool("version", &f.version, "Print version and exit");
  set.String("port", &f.port, "Listen port (env YOLVANEX_PORT)");
  set.String("db-dir", &f.db_dir, "SQLite 5-DB parent directory (env YOLVANEX_DB_DIR)");
  // The secret's default comes from the environment and must never be
  // echoed into a terminal or a journal.
  set.String("jwt-secret", &f.jwt_secret, "HS256 JWT signing secret (env YOLVANEX_JWT_SECRET)",
             /*secret=*/true);
  set.Bool("tls", &f.tls, "Serve HTTPS instead of plain HTTP (env YOLVANEX_TLS=false to disable)");
  set.String("tls-cert", &f.tls_cert, "Path to TLS .crt (default: auto self-signed in state dir)");
  set.String("tls-key", &f.tls_key, "Path to TLS .key (default: auto self-signed in state dir)");
  switch (set.Parse(args, err)) {
    case FlagSet::Outcome::kParsed:
      return f;  // what follows the flags is ignored
    case FlagSet::Outcome::kHelp:
      *exit_code = 0;
      return std::nullopt;
    case FlagSet::Outcome::kError:
      *exit_code = 2;
      return std::nullopt;
  }
  *exit_code = 2;
  return std::nullopt;
}

}  // namespace yolvanex::cmd
