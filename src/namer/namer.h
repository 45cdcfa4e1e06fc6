#pragma once

// Random, readable account names ("brisk_otter", "yol_lemon_k4") built from
// fixed word lists, with a retry loop against the caller's test for names
// already in use. Stateless; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::namer {

// The request of one name.
struct Options {
  // 0 "yol_"+word, 1 adjective_noun, 2 word, 3 "vex_"+word, 4 role_word.
  int Scheme = 0;
  // Longest name in bytes; 0 means 16; at least 6.
  int MaxLength = 0;
  // Append "_" and a random suffix.
  bool WithSuffix = false;
  // Suffix length 0..8; with WithSuffix, 0 means 2.
  int MinSuffixLen = 0;
  // Prefix of scheme 4; blanks around it and case are ignored.
  std::string Role;
};

// Answers whether a candidate name is already in use.
using TakenTest = std::function<core::Result<bool>(std::string_view candidate)>;

// Where the random draws come from. The default reads the kernel's CSPRNG;
// tests substitute scripted draws.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // An index in [0, n), every value equally likely.
  virtual core::Result<std::uint64_t> Uniform(std::uint64_t n) = 0;
  virtual core::Result<std::string> Bytes(std::size_t n) = 0;
};

RandomSource& SystemRandom();

core::Result<std::string> Generate(const Options& options, RandomSource& random = SystemRandom());

// Draws up to 16 names, lengthening the suffix as collisions mount, and
// returns the first the test reports free. Without a test it is one Generate.
core::Result<std::string> GenerateUnique(const Options& options, const TakenTest& taken = {},
                                         RandomSource& random = SystemRandom());

}  // namespace yolvanex::namer
