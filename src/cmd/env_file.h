#pragma once

// The service's environment file (NAME=value lines, read by the service
// manager when it starts the daemon), of which the port command owns the
// YOLVANEX_PORT= line.

#include <string_view>

#include "core/error.h"

namespace yolvanex::cmd {

// Sets YOLVANEX_PORT=<port> in the file at `path`: every line that starts
// with YOLVANEX_PORT= (after blanks) is replaced, or the line is appended;
// all other lines stay as they are, in their order. The file is replaced
// atomically, keeping its mode (0640 when new) and owner, and then given to
// root:yolvanex when that group exists. A line longer than 64 KiB is an
// error and leaves the file untouched.
core::Status writeEnvPort(std::string_view path, std::string_view port);

}  // namespace yolvanex::cmd
