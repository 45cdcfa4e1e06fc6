#pragma once

// Splitting one fuzz input into the several texts a harness needs.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace yolvanex::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of `input` between `separator` bytes, empty ones included.
inline std::vector<std::string_view> Split(std::string_view input, char separator = '\n') {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t end = input.find(separator);
    parts.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return parts;
    input.remove_prefix(end + 1);
  }
}

}  // namespace yolvanex::fuzz
