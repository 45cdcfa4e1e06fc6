/*
 * Turns errno values into errors and searches chains of causes from the outermost error inward.
 * PathError and SysError join the text from ErrnoText with the kind from KindForErrno; Wrapping
 * and WithKind change a copy, so an error already handed out stays as it was.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace yolvanex::core {

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::Wrapping(const Error& cause) const {
  Error out = *this;
  // Replaces a cause that this error already had. The copied cause shares its own cause pointer,
  // so the deeper chain is not duplicated.
  out.cause_ = std::make_shared<const Error>(cause);
  return out;
}

Error Error::WithKind(ErrorKind kind) const {
  Error out = *this;
  out.kind_ = kind;
  return out;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Only a lone capital is lowered: "File exists" becomes "file exists", while a text opening with
  // two capitals, as an acronym does, stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ErrorKind KindForErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case EINVAL:
      return ErrorKind::kInvalid;
    default:
      return ErrorKind::kUnknown;
  }
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), KindForErrno(err), err);
}

Error SysError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, ErrnoText(err)), KindForErrno(err), err);
}

}  // namespace yolvanex::core
