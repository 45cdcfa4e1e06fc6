/*
 * Turns base64 and quoted-printable text back into bytes. Both decoders append to Decoded::bytes
 * as they go and, at a fault inside the input, clear ok and return at once, which leaves the good
 * prefix in place. Base64 gathers groups of four characters across line breaks, while
 * quoted-printable works line by line because blanks and "=" mean something else at a line's end.
 */
#include "mailreader/transfer_encoding.h"

#include <array>

#include "core/strings.h"

namespace yolvanex::mailreader {
namespace {

constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> v{};
  // 0 is the value of "A", so bytes outside the alphabet need a mark of their own.
  v.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = i;
  return v;
}();

bool IsLineEndBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Decoded DecodeBase64(std::string_view in) {
  Decoded out;
  out.bytes.reserve(in.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;           // sextets in the current quantum
  int padding = 0;        // "=" seen in the current quantum
  bool finished = false;  // a padded quantum ended the data
  for (char ch : in) {
    if (ch == '\r' || ch == '\n') continue;
    // After a padded group only line breaks may follow, so two padded base64 texts run together
    // are a fault.
    if (finished) return out.ok = false, out;
    if (ch == '=') {
      // Padding may only complete a quantum that has two or three sextets.
      if (have + padding < 2) return out.ok = false, out;
      ++padding;
      if (have + padding == 4) {
        // Two sextets hold 12 bits, of which the low 4 are filler: "QQ==" gives 16 << 6 | 16 =
        // 1040, and 1040 >> 4 is 65, "A".
        if (have == 2) out.bytes += static_cast<char>(quantum >> 4);
        // Three sextets hold 18 bits, two bytes and 2 filler bits: "bG8=" gives 111036, whose
        // shifts by 10 and 2 yield "l" and "o".
        if (have == 3) {
          out.bytes += static_cast<char>(quantum >> 10);
          out.bytes += static_cast<char>(quantum >> 2);
        }
        finished = true;
      }
      continue;
    }
    int v = kBase64Values[static_cast<unsigned char>(ch)];
    if (v < 0 || padding > 0) return out.ok = false, out;
    quantum = (quantum << 6) | v;
    // Four sextets make three bytes: "aGVs" gives 0x68656C, "hel". The casts keep the low 8 bits
    // of each shift.
    if (++have == 4) {
      out.bytes += static_cast<char>(quantum >> 16);
      out.bytes += static_cast<char>(quantum >> 8);
      out.bytes += static_cast<char>(quantum);
      quantum = 0, have = 0;
    }
  }
  // Input that stops inside a group is a fault and its leftover bits are not written: "aGVsbG8"
  // keeps just "hel".
  if (!finished && (have != 0 || padding != 0)) out.ok = false;
  return out;
}

Decoded DecodeQuotedPrintable(std::string_view in) {
  Decoded out;
  out.bytes.reserve(in.size());
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view whole = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(whole.size());
    bool at_end = in.empty();
    bool has_lf = whole.ends_with('\n');
    bool has_crlf = whole.ends_with("\r\n");
    std::string_view line = whole;
    while (!line.empty() && IsLineEndBlank(line.back())) line.remove_suffix(1);
    std::string_view line_end;  // the hard line break kept after the text
    if (line.ends_with('=')) {
      // A soft line break: nothing but the line feed may follow the "=".
      std::string_view after = whole.substr(line.size());
      line.remove_suffix(1);
      // At the very end of the data the line feed may be missing if text stands before the "=":
      // "abc=" gives "abc", but "=" alone is a fault.
      if (!after.starts_with('\n') && !after.starts_with("\r\n") &&
          !(after.empty() && !line.empty() && at_end))
        return out.ok = false, out;
    } else if (has_lf) {
      // The trimming above also removed the line break, so it is put back in the form it had: "a
      // \r\n" becomes "a\r\n".
      line_end = has_crlf ? "\r\n" : "\n";
    }
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = line[i];
      if (c == '=') {
        int hi = i + 1 < line.size() ? core::HexDigitValue(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? core::HexDigitValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          out.bytes += static_cast<char>(hi << 4 | lo);
          i += 2;
          continue;
        }
        if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
          out.bytes += '=';  // not an escape: kept as written
          continue;
        }
        // Reached when "=" is the last character left on the line. In "a==" before a line feed,
        // the soft break takes one "=" and the other ends up here.
        return out.ok = false, out;
      }
      // Bytes from 0x80 up pass unchanged, so raw 8-bit text inside the part survives.
      if (c == '\t' || c == '\r' || c == '\n' || c >= 0x80 || (c >= ' ' && c <= '~')) {
        out.bytes += static_cast<char>(c);
        continue;
      }
      return out.ok = false, out;
    }
    out.bytes += line_end;
  }
  return out;
}

}  // namespace yolvanex::mailreader
