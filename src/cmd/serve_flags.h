#pragma once

// The daemon's flags. Each default comes from an environment variable, read
// when the defaults are made; a flag on the command line wins.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/command.h"

namespace yolvanex::cmd {

struct ServeFlags {
  bool version = false;
  std::string port;
  std::string db_dir;
  std::string jwt_secret;
  bool tls = true;
  std::string tls_cert;
  std::string tls_key;
};

// The defaults from the environment; `neighbour` is the panel that shares
// the host ("NATIVE", "CYBERPANEL", ...), which decides the default port.
ServeFlags ServeFlagDefaults(std::string_view neighbour);

// Parses `args` over `defaults`. nullopt means the process ends with
// `*exit_code`: 0 after "-h"/"-help", 2 after a flag that cannot be parsed
// (the error and the list of flags went to `err`).
std::optional<ServeFlags> ParseServeFlags(const Args& args, ServeFlags defaults, std::FILE* err,
                                          int* exit_code);

}  // namespace yolvanex::cmd
