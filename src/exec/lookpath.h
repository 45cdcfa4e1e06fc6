#pragma once

// Finding programs the way a shell does, and the fixed-directory resolution
// used before handing a program to sudo.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::exec {

// The first executable match of `name` in PATH (an empty entry is the working
// directory), or `name` itself when it holds a "/" and is executable. The
// match may be a relative path; nullopt when nothing matches.
std::optional<std::string> FindInPath(std::string_view name);

// FindInPath with the texts of a failed look-up:
//   exec: "x": executable file not found in $PATH
// A match relative to the working directory (from "." or an empty PATH entry)
// is refused, so that a writable working directory cannot plant a program:
//   exec: "x": cannot run executable found relative to current directory
core::Result<std::string> LookPath(std::string_view name);

// The absolute path of a program, taken from /usr/bin, /bin, /usr/sbin and
// /sbin (in that order) before PATH, so that a privileged run cannot be
// redirected through the caller's PATH. Errors:
//   resolveAbsBinary: empty name
//   resolveAbsBinary: /x does not exist
//   resolveAbsBinary: "x" not found in [/usr/bin /bin /usr/sbin /sbin] or PATH
core::Result<std::string> resolveAbsBinary(std::string_view name);

}  // namespace yolvanex::exec
