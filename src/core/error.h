#pragma once

// Errors are values: every fallible function returns Result<T>. An Error
// carries the full text shown to callers ("open web db: ..."), an optional
// cause it wraps and a kind that Is() finds anywhere along the chain.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace yolvanex::core {

enum class ErrorKind {
  kUnknown,
  kNoRows,            // "sql: no rows in result set"
  kNotExist,          // ENOENT and friends
  kExist,             // EEXIST
  kPermission,        // EACCES, EPERM
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kInvalid,           // bad input
  kEOF,               // end of a stream
  kClosed,            // use of a closed object
  kTooLarge,          // a size bound was passed
  kUnsupported,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown, int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}

  // The whole text, causes included.
  const std::string& message() const { return message_; }
  const char* c_str() const { return message_.c_str(); }
  // This error's own kind (kUnknown when it only wraps).
  ErrorKind kind() const { return kind_; }
  // The errno this error came from, searched along the chain; 0 when none.
  int sys_errno() const;
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause has the kind.
  bool Is(ErrorKind kind) const;

  // Returns a copy that wraps `cause`: its kind and errno become visible
  // through Is() and sys_errno().
  Error Wrapping(const Error& cause) const;
  Error WithKind(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnknown;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

namespace internal {
template <typename T>
const Error* AsError(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return &v;
  } else if constexpr (std::is_same_v<D, std::unexpected<Error>>) {
    return &v.error();
  } else {
    return nullptr;
  }
}
}  // namespace internal

// Errorf("open {} db: {}", name, err): Error arguments print as their text and
// the first of them becomes the cause, the way Go's %w wraps.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error out(fmt::format(format, std::forward<Args>(args)...));
  const Error* cause = nullptr;
  ((cause == nullptr ? (cause = internal::AsError(args)) : cause), ...);
  return cause != nullptr ? out.Wrapping(*cause) : out;
}

// Fail(...) is Errorf wrapped for `return Fail(...)` in a Result function.
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Errorf(format, std::forward<Args>(args)...));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// An error of a given kind with a fixed text.
inline Error NewError(ErrorKind kind, std::string message) {
  return Error(std::move(message), kind);
}

// errno as Go prints it: the C library's text with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);
ErrorKind KindForErrno(int err);

// Go's *PathError text: "<op> <path>: <errno text>", kind taken from errno.
Error PathError(std::string_view op, std::string_view path, int err);
// Go's syscall error without a path: "<op>: <errno text>".
Error SysError(std::string_view op, int err);

}  // namespace yolvanex::core

template <>
struct fmt::formatter<yolvanex::core::Error> : fmt::formatter<std::string_view> {
  auto format(const yolvanex::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<std::unexpected<yolvanex::core::Error>> : fmt::formatter<std::string_view> {
  auto format(const std::unexpected<yolvanex::core::Error>& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.error().message(), ctx);
  }
};
