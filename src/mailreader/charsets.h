#pragma once

// Text in a declared charset turned into UTF-8. Mail names its charsets with
// the labels browsers know, so a label is looked up as the WHATWG Encoding
// Standard defines it: "iso-8859-1", "latin1" and "us-ascii" all mean
// windows-1252, "utf-16" means UTF-16LE, and so on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yolvanex::mailreader {

struct Charset {
  enum class Kind { kUTF8, kWindows1252, kReplacement, kUserDefined, kIconv };
  Kind kind;
  std::string_view name;        // the Encoding Standard's name, e.g. "ISO-8859-2"
  const char* iconv = nullptr;  // glibc's name for kIconv
};

// The encoding a label stands for (white space around it and letter case do
// not matter), or nothing for an unknown label.
std::optional<Charset> LookupCharset(std::string_view label);

// Decodes `bytes` to UTF-8, writing U+FFFD for each invalid sequence and going
// on. Stops once the output holds at least `max_out` bytes, so a caller that
// keeps only a prefix never converts more than it keeps.
std::string DecodeCharset(const Charset& charset, std::string_view bytes,
                          size_t max_out = std::string::npos);

}  // namespace yolvanex::mailreader
