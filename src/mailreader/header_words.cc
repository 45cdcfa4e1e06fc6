#include "mailreader/header_words.h"

#include <optional>

#include "core/gotext.h"
#include "core/strings.h"
#include "mailreader/charsets.h"
#include "mailreader/transfer_encoding.h"

namespace yolvanex::mailreader {
namespace {

// The "Q" encoding: "_" is a blank, "=XX" a byte.
std::optional<std::string> DecodeQ(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = core::HexDigitValue(s[i + 1]), lo = core::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> DecodeWord(char encoding, std::string_view text) {
  switch (encoding) {
    case 'B':
    case 'b': {
      Decoded d = DecodeBase64(text);
      if (!d.ok) return std::nullopt;
      return std::move(d.bytes);
    }
    case 'Q':
    case 'q':
      return DecodeQ(text);
    default:
      return std::nullopt;
  }
}

// Appends `content` in `charset` as UTF-8; false for a charset not known.
bool AppendConverted(std::string& out, std::string_view charset, std::string_view content) {
  if (core::EqualFold(charset, "utf-8")) {
    out += content;
  } else if (core::EqualFold(charset, "iso-8859-1")) {
    for (unsigned char c : content) core::AppendRune(out, c);
  } else if (core::EqualFold(charset, "us-ascii")) {
    for (unsigned char c : content) core::AppendRune(out, c < 0x80 ? c : 0xFFFD);
  } else {
    auto cs = LookupCharset(charset);
    if (!cs) return false;
    out += DecodeCharset(*cs, content);
  }
  return true;
}

bool HasNonWhitespace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  return false;
}

}  // namespace

std::string decodeMailHeader(std::string_view value) {
  size_t first = value.find("=?");
  if (first == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, first));
  std::string_view header = value.substr(first);
  bool between_words = false;
  while (true) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    char encoding = header[cur++];
    if (header[cur] != '?') break;
    ++cur;
    size_t end_mark = header.find("?=", cur);
    if (end_mark == std::string_view::npos) break;
    std::string_view text = header.substr(cur, end_mark - cur);
    size_t end = end_mark + 2;
    auto content = DecodeWord(encoding, text);
    if (!content) {
      // Not an encoded word after all: keep its "=?" and look further on.
      between_words = false;
      out += header.substr(0, start + 2);
      header.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is not part of the text.
    if (start > 0 && (!between_words || HasNonWhitespace(header.substr(0, start))))
      out += header.substr(0, start);
    if (!AppendConverted(out, charset, *content)) return std::string(value);
    header.remove_prefix(end);
    between_words = true;
  }
  out += header;
  return out;
}

}  // namespace yolvanex::mailreader
