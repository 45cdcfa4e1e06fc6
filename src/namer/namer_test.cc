/*
 * Checks name generation and the word lists behind it. Tests that expect an exact name feed
 * scripted draws to Generate or GenerateUnique and build much of the expected text from the lists
 * themselves, while tests of shape and length run on the system's random source. The
 * GenerateUnique tests pass a callback that records or counts the candidates, which makes the
 * number of draws and the suffix length at each draw visible. Each test has its own script and
 * counters, so they may run in any order.
 */
#include "namer/namer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <vector>

#include "namer/words.h"

namespace yolvanex::namer {
namespace {

using core::Result;

// Draws decided by the test: `uniform` answers every index draw, `bytes` the
// fallback read.
class ScriptedRandom final : public RandomSource {
 public:
  // Index 0 picks the first entry of a list and the suffix character 'a', so a test replaces this
  // only when it needs another word.
  std::function<Result<std::uint64_t>(std::uint64_t n)> uniform = [](std::uint64_t) {
    return Result<std::uint64_t>(0);
  };
  // Fails unless replaced. Only the fallback test replaces it, because everywhere else `uniform`
  // succeeds and no bytes are needed.
  std::function<Result<std::string>(std::size_t n)> bytes = [](std::size_t) {
    return Result<std::string>(core::Fail("no bytes"));
  };

  Result<std::uint64_t> Uniform(std::uint64_t n) override { return uniform(n); }
  Result<std::string> Bytes(std::size_t n) override { return bytes(n); }
};

// A word that is not in the list gives list.size(), one past the last valid index, so callers must
// look up a word that exists.
std::size_t IndexOf(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) - list.begin();
}

// Asks for no suffix. With this request GenerateUnique adds one by itself once ten names were
// taken.
const Options kHostingAccount{.Scheme = 1, .MaxLength = 12};

TEST(Words, ListsHaveTheirSizesAndOnlyLowerCaseUniqueWords) {
  struct Case {
    const char* name;
    std::span<const std::string_view> list;
    std::size_t size;
  };
  for (const Case& c : {Case{"adjectives", kAdjectives, 192}, Case{"nouns", kNouns, 213},
                        Case{"fruits", kFruits, 44}, Case{"animals", kAnimals, 113},
                        Case{"compounds", kCompounds, 86}, Case{"roles", kRoles, 22}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.list.size(), c.size);
    // The set drops repeats, so equal sizes mean that no word occurs twice. A repeated word would
    // be drawn more often than the others.
    EXPECT_EQ(std::set<std::string_view>(c.list.begin(), c.list.end()).size(), c.list.size());
    for (std::string_view word : c.list) {
      // The pattern needs at least one letter, so it also catches the empty entries that fill an
      // array declared longer than its word list.
      EXPECT_TRUE(RE2::FullMatch(word, "[a-z]+")) << word;
    }
  }
  // 23 letters and 5 digits.
  EXPECT_EQ(kSuffixAlphabet.size(), 28u);
  EXPECT_EQ(kSuffixAlphabet.find_first_of("ilo01258"), std::string_view::npos);
}

TEST(Generate, RefusesBadOptions) {
  struct Case {
    Options options;
    const char* error;
  };
  // The suffix range is checked even when no suffix is requested. With 6 bytes, a suffix of 3
  // leaves 6 - 3 - 1 = 2 for the base and is refused, while a suffix of 2 leaves 3 and is accepted
  // in the next test, so 3 is the smallest base allowed.
  const Case cases[] = {
      {{.MaxLength = 5}, "namer: MaxLength too short; need >= 6"},
      {{.MinSuffixLen = 9}, "namer: MinSuffixLen out of range [0..8]"},
      {{.WithSuffix = true, .MinSuffixLen = -1}, "namer: MinSuffixLen out of range [0..8]"},
      // The length check comes second: both are wrong, the suffix is named.
      {{.MaxLength = 5, .MinSuffixLen = 9}, "namer: MinSuffixLen out of range [0..8]"},
      {{.MaxLength = 6, .WithSuffix = true, .MinSuffixLen = 3},
       "namer: MaxLength too small for requested suffix + name"},
      {{.Scheme = 5}, "namer: unknown scheme"},
      {{.Scheme = -1}, "namer: unknown scheme"},
  };
  for (const Case& c : cases) {
    auto name = Generate(c.options);
    ASSERT_FALSE(name) << *name;
    EXPECT_EQ(name.error().message(), c.error);
  }
}

TEST(Generate, BuildsEachSchemeFromItsLists) {
  // Every draw takes the last entry, so each list pick lands on the last list.
  ScriptedRandom random;
  random.uniform = [](std::uint64_t n) { return Result<std::uint64_t>(n - 1); };
  auto last = [](std::span<const std::string_view> list) { return std::string(list.back()); };
  struct Case {
    Options options;
    std::string want;
  };
  // At 40 bytes nothing is cut. Draws of the last index lead scheme 2 to the animals, while draws
  // of 0 lead it to the compounds, as the suffix growth test shows. The last case is "zebra" cut
  // to "zeb" plus the last suffix character twice: "zeb_99".
  const Case cases[] = {
      {{.Scheme = 0, .MaxLength = 40}, "yol_" + last(kCompounds)},
      {{.Scheme = 1, .MaxLength = 40}, last(kAdjectives) + "_" + last(kNouns)},
      {{.Scheme = 2, .MaxLength = 40}, last(kAnimals)},
      {{.Scheme = 3, .MaxLength = 40}, "vex_" + last(kCompounds)},
      {{.Scheme = 4, .MaxLength = 40, .Role = " DB "}, "db_" + last(kFruits)},
      {{.Scheme = 4, .MaxLength = 40, .Role = "ops"}, "web_" + last(kFruits)},
      {{.Scheme = 4, .MaxLength = 40}, "web_" + last(kFruits)},
      // 0 means 16 bytes.
      {{.Scheme = 1}, (last(kAdjectives) + "_" + last(kNouns)).substr(0, 16)},
      // Room for the base is 6 - 2 - 1 = 3.
      {{.Scheme = 2, .MaxLength = 6, .WithSuffix = true}, last(kAnimals).substr(0, 3) + "_99"},
  };
  for (const Case& c : cases) {
    auto name = Generate(c.options, random);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.want);
  }
}

TEST(Generate, FailedIndexDrawFallsBackToRandomBytesButFailedSuffixDrawIsAnError) {
  ScriptedRandom random;
  random.uniform = [](std::uint64_t) { return Result<std::uint64_t>(core::Fail("no entropy")); };
  int reads = 0;
  // The return type is spelled out because the two returns have different types, from which none
  // could be deduced.
  random.bytes = [&](std::size_t n) -> Result<std::string> {
    EXPECT_EQ(n, 8u);
    // First read: 257 little-endian; second read fails and counts as 0.
    if (++reads == 1) return std::string("\x01\x01\0\0\0\0\0\0", 8);
    return core::Fail("no bytes either");
  };
  auto name = Generate({.Scheme = 1, .MaxLength = 40}, random);
  ASSERT_TRUE(name) << name.error().message();
  // 257 % 192 = 65 selects "jumbo" and the failed read selects entry 0, "amber", so the name is
  // "jumbo_amber".
  EXPECT_EQ(*name, std::string(kAdjectives[257 % 192]) + "_" + std::string(kNouns[0]));

  // `reads` keeps counting from the first call, so every byte read now fails too. The error is
  // still the one from `uniform`, which shows that suffix characters do not go through the byte
  // fallback.
  auto with_suffix = Generate({.Scheme = 1, .WithSuffix = true}, random);
  ASSERT_FALSE(with_suffix);
  EXPECT_EQ(with_suffix.error().message(), "no entropy");
}

TEST(Generate, HostingAccountNamesAreAdjectiveUnderscoreNounWithinTwelveBytes) {
  for (int i = 0; i < 1000; ++i) {
    auto name = Generate(kHostingAccount);
    ASSERT_TRUE(name) << name.error().message();
    ASSERT_LE(name->size(), 12u);
    // The longest adjectives have 9 letters, so the underscore always fits in 12 bytes with two
    // letters of the noun after it, as in "celestial_eu".
    ASSERT_TRUE(RE2::FullMatch(*name, "[a-z]+_[a-z]*")) << *name;
  }
}

TEST(Generate, SuffixesUseOnlyTheSuffixAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    auto name = Generate({.Scheme = 3, .MaxLength = 20, .WithSuffix = true, .MinSuffixLen = 8});
    ASSERT_TRUE(name) << name.error().message();
    ASSERT_LE(name->size(), 20u);
    // The suffix takes the last 8 bytes, which puts its separator at size - 9. The base before it
    // has at most 20 - 8 - 1 = 11 bytes.
    ASSERT_EQ((*name)[name->size() - 9], '_');
    for (char c : name->substr(name->size() - 8)) seen.insert(c);
  }
  // 2400 draws reach every one of the 28 characters and nothing else.
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "34679abcdefghjkmnpqrstuvwxyz");
}

TEST(GenerateUnique, WidensTheSuffixThenGivesUpAfterSixteenTakenNames) {
  std::vector<std::string> candidates;
  auto name = GenerateUnique(kHostingAccount, [&](std::string_view candidate) -> Result<bool> {
    candidates.emplace_back(candidate);
    return true;
  });
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(),
            "namer: too many collisions; enlarge dictionary or increase suffix length");
  ASSERT_EQ(candidates.size(), 16u);
  // The first ten draws keep the request's lack of a suffix; the remaining six carry one of two
  // characters.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(RE2::FullMatch(candidates[i], "[a-z]+_[a-z]*")) << candidates[i];
    EXPECT_LE(candidates[i].size(), 12u);
  }
  // The base is cut to 9 bytes, which loses the underscore after a 9-letter adjective.
  for (std::size_t i = 10; i < 16; ++i) {
    EXPECT_TRUE(RE2::FullMatch(candidates[i], "[a-z][a-z_]{2,8}_[a-hjkmnp-z34679]{2}"))
        << candidates[i];
    EXPECT_LE(candidates[i].size(), 12u);
  }
}

TEST(GenerateUnique, SuffixLengthGrowsByOneThenTwo) {
  ScriptedRandom random;
  std::vector<std::string> candidates;
  auto name = GenerateUnique(
      {.Scheme = 2, .MaxLength = 30, .WithSuffix = true},
      [&](auto c) {
        candidates.emplace_back(c);
        return Result<bool>(true);
      },
      random);
  ASSERT_FALSE(name);
  ASSERT_EQ(candidates.size(), 16u);
  // A 0 suffix length means 2 as given, then 0+1 and 0+2.
  const std::string base(kCompounds[0]);
  // Positions 4 and 5, and 9 and 10, lie on either side of the two changes: five draws at the
  // given length, five at one more, six at two more. All draws are 0, so the base stays
  // "aurorawave" and only the suffix changes.
  EXPECT_EQ(candidates[4], base + "_aa");
  EXPECT_EQ(candidates[5], base + "_a");
  EXPECT_EQ(candidates[9], base + "_a");
  EXPECT_EQ(candidates[10], base + "_aa");
}

TEST(GenerateUnique, EightLetterAdjectiveKeepsItsUnderscoreBeforeTheSuffix) {
  ScriptedRandom random;
  const std::size_t cheerful = IndexOf(kAdjectives, "cheerful");
  // Recognizes the adjective draw by its range of 192. That works because the nouns (213) and the
  // suffix alphabet (28) have other sizes.
  random.uniform = [&](std::uint64_t n) {
    return Result<std::uint64_t>(n == kAdjectives.size() ? cheerful : 0);
  };
  int calls = 0;
  // Ten taken names push the search to the eleventh draw, the first with a suffix, and that one is
  // reported free.
  auto name = GenerateUnique(
      kHostingAccount, [&](auto) { return Result<bool>(++calls <= 10); }, random);
  ASSERT_TRUE(name) << name.error().message();
  // "cheerful_amber" is cut to 12 - 2 - 1 = 9 bytes, "cheerful_". Its own underscore survives next
  // to the one that starts the suffix.
  EXPECT_EQ(*name, "cheerful__aa");
}

TEST(GenerateUnique, StopsAtTheFirstErrorOrFreeName) {
  int calls = 0;
  auto failing = GenerateUnique(kHostingAccount, [&](auto) -> Result<bool> {
    ++calls;
    return core::Fail("lookup users: database is locked");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "lookup users: database is locked");
  EXPECT_EQ(calls, 1);

  // Draw 6 asks for a 9-character suffix, which Generate refuses.
  calls = 0;
  // Five draws use the valid length 8 and reach the test. The sixth fails inside Generate before
  // the test is asked, so `calls` stays at 5.
  auto too_long = GenerateUnique({.WithSuffix = true, .MinSuffixLen = 8}, [&](auto) {
    ++calls;
    return Result<bool>(true);
  });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "namer: MinSuffixLen out of range [0..8]");
  EXPECT_EQ(calls, 5);

  calls = 0;
  std::string third;
  auto free = GenerateUnique(kHostingAccount, [&](std::string_view c) {
    // Copies the candidate, so it can be compared after the call with the name returned.
    if (++calls == 3) third = c;
    return Result<bool>(calls < 3);
  });
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, third);
}

}  // namespace
}  // namespace yolvanex::namer
