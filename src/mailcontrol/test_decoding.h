#pragma once

// Decoders for the tests of outgoing mail: they read back what the encoders
// wrote, independently of them.

#include <string>
#include <string_view>

namespace yolvanex::mailcontrol::decoding {

// Quoted-printable with soft breaks removed; line breaks stay CRLF.
inline std::string DecodeQuotedPrintable(std::string_view text) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    }
  }
  return out;
}

// "=?UTF-8?q?...?=" words separated by blanks, joined as RFC 2047 says
// (the blank between two encoded words vanishes).
inline std::string DecodeEncodedWords(std::string_view text) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  constexpr std::string_view kStart = "=?UTF-8?q?";
  while (!text.empty()) {
    if (text.front() == ' ') {
      text.remove_prefix(1);
      continue;
    }
    if (!text.starts_with(kStart)) return out + "<not an encoded word>";
    text.remove_prefix(kStart.size());
    size_t end = text.find("?=");
    std::string_view word = text.substr(0, end);
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '_') {
        out += ' ';
      } else if (word[i] == '=') {
        out += static_cast<char>(hex(word[i + 1]) * 16 + hex(word[i + 2]));
        i += 2;
      } else {
        out += word[i];
      }
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
  }
  return out;
}

}  // namespace yolvanex::mailcontrol::decoding
