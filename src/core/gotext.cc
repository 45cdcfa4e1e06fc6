/*
 * Formats and parses text, numbers, durations and process results in the forms of Go's standard
 * library. Functions that look at characters step through the input with DecodeRune and drop the
 * number of bytes it reports; that number is at least 1 for non-empty input, so their loops end.
 * The parsers return kInvalid errors that show the input through Quote, which keeps control
 * characters and broken bytes readable in messages. Nothing here keeps state between calls.
 */
#include "core/gotext.h"

#include <csignal>
#include <cstring>
#include <limits>

namespace yolvanex::core {

// The lead byte fixes the number of continuation bytes, the payload bits and the smallest value
// allowed for that length. For C3 A9, r starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
std::pair<char32_t, int> DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  int need;
  char32_t r, min;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A cut-off or broken sequence costs one byte only, so the bytes after it are decoded again on
  // their own.
  if (s.size() < static_cast<size_t>(need) + 1) return {0xFFFD, 1};
  for (int i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the last code point (F4 90
  // 80 80 gives 0x110000) and surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry are written as U+FFFD, so the output stays valid whatever r is.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // U+FFFD correctly encoded in the text takes three bytes; only a length of 1 marks a broken
    // byte.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(n);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++count;
  }
  return count;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      // These three bytes are U+FFFD in UTF-8. The result can thus outgrow the reserved size,
      // which is only a starting point.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

namespace {

// Go's unicode.IsPrint without the full tables: the runes outside ASCII
// that it rejects and that occur in practice (C1 controls, format
// characters, separators other than the ASCII space, private use,
// non-characters).
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if (r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  // One range covers both the surrogates and the private use area that follows them.
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return true;
}

constexpr char kQuoteHexDigits[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A broken byte is shown by its own value, \xff for FF, rather than as U+FFFD. This has to
    // come before the prefix is removed, since it reads s[0].
    if (n == 1 && r == 0xFFFD) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kQuoteHexDigits[b >> 4];
      out += kQuoteHexDigits[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(n);
    // Each `continue` goes to the next round of the while loop, so only runes without a short
    // escape reach the code below the switch.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kQuoteHexDigits[r >> 4];
      out += kQuoteHexDigits[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kQuoteHexDigits[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kQuoteHexDigits[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A; U+200B has no width but is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A broken byte ends the trimming and stays in the text.
    if (!IsSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Walk back to the start of the last rune.
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, the most a rune can have. In "x" followed
    // by E3 80 80, start moves from 3 to 1, where U+3000 decodes to exactly the remaining three
    // bytes.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = DecodeRune(s.substr(start));
    // In C3 A9 80 the walk reaches C3, but the rune there ends one byte before the end. The stray
    // last byte must not be trimmed along with it.
    if (start + n != s.size()) {
      r = 0xFFFD;  // the tail is not one whole rune
    }
    if (!IsSpaceRune(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

Result<int64_t> Atoi(std::string_view s) {
  // Quotes s, which stays whole while digits loses its sign, so the message shows the input as it
  // was given.
  auto syntax = [&] {
    return Fail(Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(s)),
                      ErrorKind::kInvalid));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    // Tests before multiplying, so value never wraps. The loop goes on after an overflow because a
    // later non-digit must still be reported as a syntax error.
    if (value > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) {
      overflow = true;
      value = std::numeric_limits<uint64_t>::max();
    } else if (!overflow) {
      value = value * 10 + (c - '0');
    }
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  if (overflow || value > kMaxPositive + (negative ? 1 : 0)) {
    return Fail(Error(fmt::format("strconv.Atoi: parsing {}: value out of range", Quote(s)),
                      ErrorKind::kInvalid));
  }
  // The smallest value is returned directly, since its magnitude does not fit in int64_t and could
  // not be negated there.
  if (negative)
    return value == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail(Error(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s)),
                    ErrorKind::kInvalid));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is added back in
  // unsigned arithmetic.
  uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Works on decimal text, so no floating-point rounding comes in. frac(1500000, 6) splits into
  // "1" and "500000" and gives "1.5"; a value with too few digits is filled with zeros after "0.".
  auto frac = [](uint64_t v, int digits) {
    // v has `digits` decimals; print without trailing zeros.
    std::string text = std::to_string(v);
    std::string whole, part;
    if (static_cast<int>(text.size()) <= digits) {
      whole = "0";
      part = std::string(digits - text.size(), '0') + text;
    } else {
      whole = text.substr(0, text.size() - digits);
      part = text.substr(text.size() - digits);
    }
    while (!part.empty() && part.back() == '0') part.pop_back();
    return part.empty() ? whole : whole + "." + part;
  };
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000, rem = u % 1'000'000'000;
    uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    // The seconds and the rest are joined into one nanosecond count, so 60.5s ends in "0.5s" after
    // its "1m".
    std::string s = frac((secs % 60) * 1'000'000'000 + rem, 9) + "s";
    if (hours > 0) {
      // Minutes and seconds are written even when zero once a larger unit is present: 3600s gives
      // "1h0m0s".
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + s;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + s;
    } else {
      out = s;
    }
  }
  return negative ? "-" + out : out;
}

std::string ExitStatusText(int code) { return "exit status " + std::to_string(code); }

std::string SignalText(int signo, bool core_dumped) {
  std::string name;
  switch (signo) {
    case SIGHUP:
      name = "hangup";
      break;
    case SIGINT:
      name = "interrupt";
      break;
    case SIGQUIT:
      name = "quit";
      break;
    case SIGILL:
      name = "illegal instruction";
      break;
    case SIGTRAP:
      name = "trace/breakpoint trap";
      break;
    case SIGABRT:
      name = "aborted";
      break;
    case SIGBUS:
      name = "bus error";
      break;
    case SIGFPE:
      name = "floating point exception";
      break;
    case SIGKILL:
      name = "killed";
      break;
    case SIGUSR1:
      name = "user defined signal 1";
      break;
    case SIGSEGV:
      name = "segmentation fault";
      break;
    case SIGUSR2:
      name = "user defined signal 2";
      break;
    case SIGPIPE:
      name = "broken pipe";
      break;
    case SIGALRM:
      name = "alarm clock";
      break;
    case SIGTERM:
      name = "terminated";
      break;
    default:
      // Signals without a text above show their number, as in "signal: signal 64".
      name = "signal " + std::to_string(signo);
      break;
  }
  return "signal: " + name + (core_dumped ? " (core dumped)" : "");
}

namespace {
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // Capital Latin-1 letters lie 32 below their small forms. 0xD7 inside that range is the
  // multiplication sign and has no case.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  return r;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    if (FoldRune(ra) != FoldRune(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // Both must run out together; otherwise one is only a prefix of the other.
  return a.empty() && b.empty();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text passes through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string PadRight(std::string_view s, size_t width) {
  size_t runes = RuneCount(s);
  std::string out(s);
  // Text already at or over the width is returned whole, never cut.
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t runes = RuneCount(s);
  std::string out;
  if (runes < width) out.append(width - runes, ' ');
  out += s;
  return out;
}

}  // namespace yolvanex::core
