/*
 * Finds a character encoding by its label and turns bytes written in it into UTF-8. LookupCharset
 * normalises the label and searches an index built once from kEncodings; DecodeCharset then picks
 * a decoder by the entry's kind, with iconv doing the work for encodings that have no branch of
 * their own. Neither reports a decoding error: an unknown label gives no charset, and undecodable
 * bytes are replaced. The max_out limit is applied differently by each decoder, so callers should
 * not take it as an exact length.
 */
#include "mailreader/charsets.h"

#include <iconv.h>

#include <cerrno>
#include <unordered_map>

#include "core/gotext.h"

namespace yolvanex::mailreader {
namespace {

using Kind = Charset::Kind;

// Labels must be written in lower case, because LookupCharset lowers only the label it is given.
// The encoding's name and the converter's name may differ: "windows-1250" is decoded by "CP1250".
struct Encoding {
  Charset charset;
  std::initializer_list<std::string_view> labels;
};

// Every encoding of the Encoding Standard with all of its labels.
const Encoding kEncodings[] = {
    {{Kind::kUTF8, "UTF-8"},
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {{Kind::kIconv, "IBM866", "IBM866"}, {"866", "cp866", "csibm866", "ibm866"}},
    {{Kind::kIconv, "ISO-8859-2", "ISO-8859-2"},
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"}},
    {{Kind::kIconv, "ISO-8859-3", "ISO-8859-3"},
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"}},
    {{Kind::kIconv, "ISO-8859-4", "ISO-8859-4"},
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"}},
    {{Kind::kIconv, "ISO-8859-5", "ISO-8859-5"},
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"}},
    {{Kind::kIconv, "ISO-8859-6", "ISO-8859-6"},
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"}},
    {{Kind::kIconv, "ISO-8859-7", "ISO-8859-7"},
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {{Kind::kIconv, "ISO-8859-8", "ISO-8859-8"},
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {{Kind::kIconv, "ISO-8859-8-I", "ISO-8859-8"}, {"csiso88598i", "iso-8859-8-i", "logical"}},
    {{Kind::kIconv, "ISO-8859-10", "ISO-8859-10"},
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {{Kind::kIconv, "ISO-8859-13", "ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"}},
    {{Kind::kIconv, "ISO-8859-14", "ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"}},
    {{Kind::kIconv, "ISO-8859-15", "ISO-8859-15"},
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {{Kind::kIconv, "ISO-8859-16", "ISO-8859-16"}, {"iso-8859-16"}},
    {{Kind::kIconv, "KOI8-R", "KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {{Kind::kIconv, "KOI8-U", "KOI8-U"}, {"koi8-ru", "koi8-u"}},
    {{Kind::kIconv, "macintosh", "MACINTOSH"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {{Kind::kIconv, "windows-874", "WINDOWS-874"},
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {{Kind::kIconv, "windows-1250", "CP1250"}, {"cp1250", "windows-1250", "x-cp1250"}},
    {{Kind::kIconv, "windows-1251", "CP1251"}, {"cp1251", "windows-1251", "x-cp1251"}},
    {{Kind::kWindows1252, "windows-1252"},
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"}},
    {{Kind::kIconv, "windows-1253", "CP1253"}, {"cp1253", "windows-1253", "x-cp1253"}},
    {{Kind::kIconv, "windows-1254", "CP1254"},
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {{Kind::kIconv, "windows-1255", "CP1255"}, {"cp1255", "windows-1255", "x-cp1255"}},
    {{Kind::kIconv, "windows-1256", "CP1256"}, {"cp1256", "windows-1256", "x-cp1256"}},
    {{Kind::kIconv, "windows-1257", "CP1257"}, {"cp1257", "windows-1257", "x-cp1257"}},
    {{Kind::kIconv, "windows-1258", "CP1258"}, {"cp1258", "windows-1258", "x-cp1258"}},
    {{Kind::kIconv, "x-mac-cyrillic", "MAC-CYRILLIC"}, {"x-mac-cyrillic", "x-mac-ukrainian"}},
    // The standard's GBK decoder is its gb18030 decoder.
    {{Kind::kIconv, "GBK", "GB18030"},
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"}},
    {{Kind::kIconv, "gb18030", "GB18030"}, {"gb18030"}},
    {{Kind::kIconv, "Big5", "BIG5-HKSCS"}, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {{Kind::kIconv, "EUC-JP", "EUC-JP"}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {{Kind::kIconv, "ISO-2022-JP", "ISO-2022-JP"}, {"csiso2022jp", "iso-2022-jp"}},
    {{Kind::kIconv, "Shift_JIS", "WINDOWS-31J"},
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {{Kind::kIconv, "EUC-KR", "UHC"},
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {{Kind::kReplacement, "replacement"},
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {{Kind::kIconv, "UTF-16BE", "UTF-16BE"}, {"unicodefffe", "utf-16be"}},
    {{Kind::kIconv, "UTF-16LE", "UTF-16LE"},
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {{Kind::kUserDefined, "x-user-defined"}, {"x-user-defined"}},
};

// Built on the first call, which C++ makes safe across threads, and never freed, so it stays
// usable during exit. Keys and values point into string literals and kEncodings, which live as
// long as the program. Were a label listed twice, emplace would keep the earlier entry.
const std::unordered_map<std::string_view, const Charset*>& LabelIndex() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const Charset*>;
    for (const auto& e : kEncodings)
      for (auto label : e.labels) m->emplace(label, &e.charset);
    return m;
  }();
  return *index;
}

// 0x80..0x9F of windows-1252; the rest of the bytes are Latin-1.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes byte by byte, each byte one code point.
template <typename Map>
std::string DecodeSingleBytes(std::string_view bytes, size_t max_out, Map map) {
  std::string out;
  out.reserve(std::min(bytes.size(), max_out));
  for (unsigned char c : bytes) {
    // Tested before a character is added, so none is cut in half, but the last may run past the
    // limit: with max_out 1, windows-1252 byte 0x80 still yields the three bytes of U+20AC.
    if (out.size() >= max_out) break;
    core::AppendRune(out, map(c));
  }
  return out;
}

// Converts in rounds through a fixed buffer: iconv moves `in` and `in_left` forward, and each
// round's output is appended before its error is looked at, so text ahead of a bad byte is kept.
std::string DecodeWithIconv(const char* from, std::string_view bytes, size_t max_out) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // A glibc without this converter: the bytes stay as they are, as for an
    // unknown label.
    return std::string(bytes);
  }
  // iconv's signature wants a non-const pointer, though it does not write to the input.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16384];
  bool flushed = false;
  // Checked between rounds only, so a single round can exceed the limit by up to the buffer's
  // size.
  while (out.size() < max_out) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // Without input left, the null arguments ask iconv to finish: some converters hold back a
    // letter that a following mark could combine with, and write it out only now.
    size_t r = in_left > 0 ? iconv(cd, &in, &in_left, &o, &o_left)
                           : iconv(cd, nullptr, nullptr, &o, &o_left);
    // errno is saved at once, since the append below may allocate and change it.
    int err = r == static_cast<size_t>(-1) ? errno : 0;
    out.append(buf, o - buf);
    // The buffer was full, not the input bad; the next round carries on where `in` now stands.
    if (err == E2BIG) continue;
    // iconv stops at the start of the rejected sequence. Stepping over one byte is what lets the
    // loop advance; without it the same error would come back each round.
    if (err == EILSEQ && in_left > 0) {
      core::AppendRune(out, kReplacementChar);
      ++in, --in_left;
      continue;
    }
    if (err != 0) {  // an incomplete sequence at the end
      core::AppendRune(out, kReplacementChar);
      // Dropping the tail sends the next round to the finishing call; with the bytes left in place
      // iconv would report them as incomplete again.
      in_left = 0;
      continue;
    }
    // Ordinary input takes two rounds: the first converts everything and sets `flushed`, the
    // second finishes and leaves the loop. Empty input passes through the finishing call as well
    // and gives an empty string.
    if (in_left == 0) {
      if (flushed) break;
      flushed = true;  // one more round writes a stateful encoding's shift back
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// Blanks around the label and its ASCII case do not matter: " UTF8 " becomes "utf8" and finds
// UTF-8. The caller gets a copy of the table's entry.
std::optional<Charset> LookupCharset(std::string_view label) {
  std::string key = core::ToLowerASCII(core::TrimSpace(label));
  const auto& index = LabelIndex();
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return *it->second;
}

std::string DecodeCharset(const Charset& charset, std::string_view bytes, size_t max_out) {
  switch (charset.kind) {
    case Kind::kUTF8:
      // Here the limit cuts the input, and it does so first, so that a character split by the cut
      // still passes through ToValidUTF8.
      return core::ToValidUTF8(bytes.substr(0, max_out));
    case Kind::kWindows1252:
      return DecodeSingleBytes(bytes, max_out, [](unsigned char c) -> char32_t {
        // 0x80 takes entry 0, U+20AC, and 0x9F entry 31, U+0178; a byte outside that range, such
        // as 0xE9, is its own code point.
        return c >= 0x80 && c < 0xA0 ? kWindows1252High[c - 0x80] : c;
      });
    case Kind::kUserDefined:
      return DecodeSingleBytes(bytes, max_out, [](unsigned char c) -> char32_t {
        // The upper half maps to a private-use block: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        return c < 0x80 ? c : 0xF780 + (c - 0x80);
      });
    case Kind::kReplacement: {
      // The whole input, whatever it holds, is one error.
      std::string out;
      // Five bytes or five thousand give a single U+FFFD, and no bytes give none; max_out plays no
      // part.
      if (!bytes.empty()) core::AppendRune(out, kReplacementChar);
      return out;
    }
    case Kind::kIconv:
      return DecodeWithIconv(charset.iconv, bytes, max_out);
  }
  // Each case above returns, so only a kind without a case gets here, and its bytes come back
  // undecoded.
  return std::string(bytes);
}

}  // namespace yolvanex::mailreader
