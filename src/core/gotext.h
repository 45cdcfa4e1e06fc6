#pragma once

// Text conventions the system's stored and shown formats inherit from Go's
// standard library. Each has exactly one implementation here.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::core {

// Go's strconv.Quote, the %q verb of fmt.
std::string Quote(std::string_view s);

// %v of a []string: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// strings.TrimSpace: trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// strconv.Atoi: an optional sign, decimal digits, 64-bit range. Errors read
// `strconv.Atoi: parsing "x": invalid syntax` / `... value out of range`.
Result<int64_t> Atoi(std::string_view s);

// strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// time.Duration.String: "1h2m3s", "1m0s", "450ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// os/exec texts: "exit status 3", "signal: killed".
std::string ExitStatusText(int code);
std::string SignalText(int signo, bool core_dumped = false);

// strings.EqualFold for ASCII and the common Latin letters (simple folding).
bool EqualFold(std::string_view a, std::string_view b);

// ASCII lower-casing (strings.ToLower for ASCII input).
std::string ToLowerASCII(std::string_view s);

bool ValidUTF8(std::string_view s);
// Decodes one rune at s[0..]; returns the rune (U+FFFD when invalid) and the
// bytes it took (1 for an invalid byte, 0 for empty input).
std::pair<char32_t, int> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
// Runes in s, invalid bytes counting one each (utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
// Replaces each invalid byte by U+FFFD (strings.ToValidUTF8 per byte, as
// encoding/json does).
std::string ToValidUTF8(std::string_view s);

// fmt's %-Ns / %Ns: pads with blanks to `width` runes.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

}  // namespace yolvanex::core
