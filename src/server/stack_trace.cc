/*
 * Turns the calling thread's stack and the exception being handled into text. Both paths share one
 * demangler that falls back to the raw name, so a symbol it cannot decode still leaves something
 * to print. Buffers that the C runtime allocates with malloc are held by unique_ptr with free as
 * the deleter.
 */
#include "server/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace yolvanex::server {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "binary(_ZN3fooEv+0x1a) [0x55…]" with the mangled part demangled.
std::string DemangleFrame(std::string_view frame) {
  const size_t open = frame.find('(');
  const size_t plus = frame.find('+', open);
  // A frame without a symbol name, such as "app(+0x1a) [0x55]", has nothing between "(" and "+"
  // and is returned unchanged.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  return fmt::format("{}({}{}", frame.substr(0, open), Demangle(mangled.c_str()),
                     frame.substr(plus));
}

}  // namespace

std::string CurrentStackTrace() {
  std::array<void*, 64> frames;
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // The strings live in the same block as the array, so one free releases both; on null the loop
  // prints bare addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), n),
                                                       &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    const std::string frame = symbols ? DemangleFrame(symbols.get()[i])
                                      : fmt::format("{}", frames[static_cast<size_t>(i)]);
    out += fmt::format("#{} {}\n", i - 1, frame);
  }
  return out;
}

std::string CurrentExceptionText() {
  try {
    // Rethrowing lets the catch clauses sort the exception by type; with none being handled, this
    // calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type == nullptr ? "unknown exception" : "exception of type " + Demangle(type->name());
  }
}

}  // namespace yolvanex::server
