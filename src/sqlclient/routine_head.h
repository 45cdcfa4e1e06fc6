#pragma once

// The head of a MariaDB or MySQL statement that creates a trigger or a stored
// function, read as the server reads it: which object it makes, under which
// name, and whether it stays inside the session's database. A restore reads
// it before the administrator account runs such a statement on the query
// account's behalf.

#include <optional>
#include <string>
#include <string_view>

namespace yolvanex::sqlclient {

struct RoutineHead {
  std::string kind;  // "trigger" or "function"
  std::string name;  // without its backticks
  // Where a DEFINER clause goes: the offset of the kind's word in the text.
  size_t definer_at = 0;
  // The object is made in the session's database from the text alone: its
  // name (and a trigger's table) without a database, no DEFINER clause of
  // its own, and for a function a stored one (a parameter list after the
  // name, not a library's function).
  bool contained = false;
};

// The head of `text` when it creates a trigger or a function; nullopt
// otherwise. `server_version` (such as 101119 for 10.11.19) decides which
// executable comments are code; "/*M!" ones are code only when `mariadb`.
std::optional<RoutineHead> ReadRoutineHead(std::string_view text, long server_version,
                                           bool mariadb);

// The version number of a VERSION() text ("10.11.19-MariaDB-log": 101119),
// 0 when it has none.
long ServerVersionNumber(std::string_view version);

}  // namespace yolvanex::sqlclient
