/*
 * Checks names in a slash-separated file tree and builds the errors for malformed and for absent
 * names.
 */
#include "core/fs.h"

#include <fmt/format.h>

namespace yolvanex::core {

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.find('\0') != std::string_view::npos) return false;
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    // A leading, doubled or trailing slash shows up as an empty element: "a/" passes "a" and then
    // fails on the empty rest.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Error InvalidPathError(std::string_view name) {
  return Error(fmt::format("open {}: invalid argument", name), ErrorKind::kInvalid);
}

Error NotExistError(std::string_view name) {
  return Error(fmt::format("open {}: file does not exist", name), ErrorKind::kNotExist);
}

}  // namespace yolvanex::core
