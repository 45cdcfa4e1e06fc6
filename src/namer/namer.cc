/*
 * Builds short random names from word lists, with an optional random suffix, and can redraw until
 * a caller's test says the name is free. Generate checks the limits, takes a base from BaseName
 * and cuts it to fit; GenerateUnique repeats that with changed options. Randomness comes in
 * through RandomSource, so a caller may pass its own source in place of SystemRandom. A failed
 * draw is bridged when picking words but is an error when drawing suffix characters.
 */
#include "namer/namer.h"

#include <array>
#include <initializer_list>
#include <span>

#include "core/gotext.h"
#include "core/random.h"
#include "namer/words.h"

namespace yolvanex::namer {
namespace {

using core::Result;
using WordList = std::span<const std::string_view>;

constexpr int kDefaultMaxLength = 16;
constexpr int kShortestMaxLength = 6;
constexpr int kDefaultSuffixLen = 2;
constexpr int kLongestSuffixLen = 8;
constexpr int kShortestBaseBeforeSuffix = 3;
constexpr int kUniqueDraws = 16;

// The kernel's generator cannot fail: without it the process aborts, since
// no secret could be made safely either.
class KernelRandom final : public RandomSource {
 public:
  Result<std::uint64_t> Uniform(std::uint64_t n) override { return core::RandomUniform(n); }
  Result<std::string> Bytes(std::size_t n) override { return core::RandomBytes(n); }
};

// An index for picking a list or a word never fails: when the uniform draw
// does, eight more random bytes (zero when even that read fails) are reduced
// modulo n. The slight bias only matters on a path that should never run.
std::uint64_t PickIndex(RandomSource& random, std::uint64_t n) {
  if (auto index = random.Uniform(n)) return *index;
  std::uint64_t value = 0;
  if (auto bytes = random.Bytes(8)) {
    for (std::size_t i = 0; i < bytes->size() && i < 8; ++i) {
      // The first byte is the lowest: bytes 1 and 2 followed by zeros give 1 + 2 * 256 = 513, and
      // with n = 10 the index is 3. The unsigned cast keeps bytes from 0x80 up from turning
      // negative.
      value |= std::uint64_t{static_cast<unsigned char>((*bytes)[i])} << (8 * i);
    }
  }
  return value % n;
}

std::string_view PickWord(RandomSource& random, WordList list) {
  return list[PickIndex(random, list.size())];
}

// Each list weighs the same whatever its size: first a list, then a word.
std::string_view PickWord(RandomSource& random, std::initializer_list<WordList> lists) {
  WordList list = lists.begin()[PickIndex(random, lists.size())];
  return PickWord(random, list);
}

// Trims and lowercases ASCII letters before the lookup, so " WEB " becomes "web"; an unknown or
// empty role falls back to "web" rather than failing.
std::string RolePrefix(std::string_view requested) {
  std::string role(core::TrimSpace(requested));
  for (char& c : role) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : kRoles) {
    if (role == known) return role;
  }
  return "web";
}

// The result may be longer than the caller's limit; Generate does the cutting, which removes
// letters from the end and so spares the prefix.
Result<std::string> BaseName(const Options& options, RandomSource& random) {
  auto join = [](std::string_view head, std::string_view tail) {
    std::string out(head);
    out += tail;
    return out;
  };
  switch (options.Scheme) {
    case 0:
      return join("yol_", PickWord(random, {kFruits, kAnimals, kCompounds}));
    case 1: {
      std::string adjective(PickWord(random, kAdjectives));
      return join(adjective + "_", PickWord(random, kNouns));
    }
    case 2:
      return std::string(PickWord(random, {kCompounds, kAnimals}));
    case 3:
      return join("vex_", PickWord(random, {kNouns, kFruits, kCompounds}));
    case 4:
      return join(RolePrefix(options.Role) + "_",
                  PickWord(random, {kCompounds, kAnimals, kFruits}));
    default:
      return core::Fail("namer: unknown scheme");
  }
}

}  // namespace

// The static object is built once, on first use, and has no state of its own, so the reference
// stays valid for later callers.
RandomSource& SystemRandom() {
  static KernelRandom random;
  return random;
}

Result<std::string> Generate(const Options& options, RandomSource& random) {
  const int max_length = options.MaxLength == 0 ? kDefaultMaxLength : options.MaxLength;
  int suffix_len = 0;
  int min_suffix_len = options.MinSuffixLen;
  if (options.WithSuffix) {
    if (min_suffix_len == 0) min_suffix_len = kDefaultSuffixLen;
    suffix_len = min_suffix_len;
  }
  // The range is checked even when no suffix is wanted, so a MinSuffixLen of 9 fails either way.
  if (min_suffix_len < 0 || min_suffix_len > kLongestSuffixLen) {
    return core::Fail("namer: MinSuffixLen out of range [0..8]");
  }
  if (max_length < kShortestMaxLength) return core::Fail("namer: MaxLength too short; need >= 6");

  auto base = BaseName(options, random);
  if (!base) return base;
  // With WithSuffix set, a length of 0 has already become 2, so 0 here means that no suffix was
  // asked for.
  if (suffix_len == 0) {
    if (base->size() > static_cast<std::size_t>(max_length)) base->resize(max_length);
    return base;
  }

  // The 1 is for the underscore. The defaults leave 16 - 2 - 1 = 13 characters for the base; a
  // limit of 6 with a suffix of 3 leaves 2, below the minimum of 3, and fails.
  const int room = max_length - suffix_len - 1;
  if (room < kShortestBaseBeforeSuffix) {
    return core::Fail("namer: MaxLength too small for requested suffix + name");
  }
  if (base->size() > static_cast<std::size_t>(room)) base->resize(room);
  std::string name = std::move(*base);
  name += '_';
  for (int i = 0; i < suffix_len; ++i) {
    // Unlike the word picks, a failed draw here ends the call with its error, so no suffix is
    // built from fallback values.
    auto index = random.Uniform(kSuffixAlphabet.size());
    if (!index) return std::unexpected(index.error());
    name += kSuffixAlphabet[*index];
  }
  return name;
}

// Without a test the first name is returned as it is. Otherwise up to 16 names are drawn, and an
// error from Generate or from the test ends the search at once instead of counting as a collision.
Result<std::string> GenerateUnique(const Options& options, const TakenTest& taken,
                                   RandomSource& random) {
  if (!taken) return Generate(options, random);
  for (int draw = 1; draw <= kUniqueDraws; ++draw) {
    // Five tries as asked, five with a longer suffix, then a suffix forced on.
    Options attempt = options;
    if (draw > 10) {
      attempt.WithSuffix = true;
      attempt.MinSuffixLen = options.MinSuffixLen + 2;
    } else if (draw > 5) {
      attempt.MinSuffixLen = options.MinSuffixLen + 1;
    }
    auto candidate = Generate(attempt, random);
    if (!candidate) return candidate;
    auto in_use = taken(*candidate);
    if (!in_use) return std::unexpected(in_use.error());
    if (!*in_use) return candidate;
  }
  return core::Fail("namer: too many collisions; enlarge dictionary or increase suffix length");
}

}  // namespace yolvanex::namer
