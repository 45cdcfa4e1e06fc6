#pragma once

// Attribute values of a record and their two renderings: the text form
// writes `key=value`, quoting a value only when it must; the JSON form
// writes `"key":value`. Callers pass plain C++ values and these constructors
// pick the kind.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace yolvanex::log {

class Value {
 public:
  // No value at all: "<nil>" in text, null in JSON.
  Value() = default;
  Value(std::nullptr_t) {}

  Value(std::string s) : v_(std::move(s)) {}
  template <typename T>
  requires(std::convertible_to<const T&, std::string_view> &&
           !std::same_as<std::remove_cvref_t<T>, std::string> &&
           !std::same_as<std::decay_t<T>, std::nullptr_t>) Value(const T& s) {
    if constexpr (std::is_pointer_v<T>) {
      if (s != nullptr) v_ = std::string(s);  // a null C string is no value
    } else {
      v_ = std::string(std::string_view(s));
    }
  }

  template <typename T>
  requires std::same_as<T, bool> Value(T b) : v_(b) {}
  template <typename T>
  requires(std::signed_integral<T> && !std::same_as<T, bool>) Value(T n)
      : v_(static_cast<int64_t>(n)) {}
  template <typename T>
  requires(std::unsigned_integral<T> && !std::same_as<T, bool>) Value(T n)
      : v_(static_cast<uint64_t>(n)) {}
  template <typename T>
  requires std::floating_point<T> Value(T f) : v_(static_cast<double>(f)) {}

  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(core::Time t) : v_(t) {}
  Value(core::Error err) : v_(std::move(err)) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  // The text when this value is a string, else nullptr.
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }

  // The value as the text form writes it, quoting included.
  void AppendText(std::string& out) const;
  // The value as a JSON value. A NaN or infinite number is written as the
  // text "!ERROR:json: unsupported value: NaN" in its place.
  void AppendJSON(std::string& out) const;

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, bool, double,
               std::chrono::nanoseconds, core::Time, core::Error, std::vector<std::string>>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Pairs for With: alternating keys and values; a pair whose key is not a
// text is skipped and a last element without a partner is ignored.
std::vector<Attr> kvToAttrs(std::span<const Value> kv);

// Pairs of one record: a text key takes the value after it; a key left
// without a value, or a value where a key belongs, becomes an attribute
// under "!BADKEY" so that nothing the caller passed is lost.
std::vector<Attr> RecordAttrs(std::span<const Value> kv);

// The text form's quoting: a text is written as a Go-quoted string when it
// is empty or holds blanks, quotes, equals signs, control characters or
// anything not printable; otherwise as it is.
void AppendTextString(std::string& out, std::string_view s);

}  // namespace yolvanex::log
