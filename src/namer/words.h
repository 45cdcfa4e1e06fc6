#pragma once

// The fixed vocabulary of generated account names. Every word is lower-case
// ASCII letters only, so names built from them are valid Linux user names.

#include <span>
#include <string_view>

namespace yolvanex::namer {

extern const std::span<const std::string_view> kAdjectives;
extern const std::span<const std::string_view> kNouns;
extern const std::span<const std::string_view> kFruits;
extern const std::span<const std::string_view> kAnimals;
extern const std::span<const std::string_view> kCompounds;

// The prefixes a caller may ask for in the role scheme; anything else is "web".
extern const std::span<const std::string_view> kRoles;

// Suffix characters: no i, l, o, 0, 1, 2, 5 or 8, which are easily misread
// for one another when a name is read aloud or copied by hand.
inline constexpr std::string_view kSuffixAlphabet = "abcdefghjkmnpqrstuvwxyz34679";

}  // namespace yolvanex::namer
