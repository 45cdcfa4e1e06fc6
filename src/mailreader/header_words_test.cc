/*
 * Checks header decoding and the charset layer below it with tables of inputs and exact UTF-8
 * results. The first test runs whole header values through decodeMailHeader, which reaches
 * LookupCharset only for charsets it does not convert itself. The other two call LookupCharset
 * directly and pass what it finds to DecodeCharset, so a failure there points at the charset code
 * rather than at the parsing of words.
 */
#include "mailreader/header_words.h"

#include <gtest/gtest.h>

#include "mailreader/charsets.h"

namespace yolvanex::mailreader {
namespace {

// In the "bad=Z1" case DecodeQ fails at "Z", so only that word's "=?" is copied and the search
// goes on from there, which is how "good" still gets decoded.
TEST(DecodeMailHeaderTest, EncodedWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"=?UTF-8?B?w6lsw6h2ZQ==?=", "élève"},
      {"=?ISO-8859-1?Q?caf=E9?=", "café"},  // true Latin-1, not windows-1252
      {"=?windows-1251?Q?=CF=F0=E8=E2=E5=F2?=", "Привет"},
      {"=?KOI8-R?B?8NLJ18XU?=", "Привет"},
      {"=?iso-8859-2?q?=A3=F3d=BC?=", "Łódź"},
      {"=?US-ASCII?Q?a=E9b?=", "a\uFFFDb"},
      {"=?x-unknown?Q?a?=", "=?x-unknown?Q?a?="},
      // A charset nobody knows leaves the whole value as it was.
      {"ok =?UTF-8?Q?yes?= =?x-unknown?Q?a?=", "ok =?UTF-8?Q?yes?= =?x-unknown?Q?a?="},
      {"=?UTF-8?B?***?=", "=?UTF-8?B?***?="},
      {"=?UTF-8?Q?bad=Z1?= and =?UTF-8?Q?good?=", "=?UTF-8?Q?bad=Z1?= and good"},
      // Blanks between adjacent words go; other text between them stays.
      {"=?UTF-8?Q?Hello_?= \t =?UTF-8?Q?world?=", "Hello world"},
      {"=?UTF-8?Q?a?= - =?UTF-8?Q?b?=", "a - b"},
      {"Re: =?UTF-8?Q?caf=C3=A9?= tomorrow", "Re: café tomorrow"},
      {"plain text, no words", "plain text, no words"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?Q?unfinished", "=?UTF-8?Q?unfinished"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMailHeader(c.in), c.want) << c.in;
}

TEST(CharsetTest, LabelsFollowTheEncodingStandard) {
  struct Case {
    const char* label;
    const char* encoding;
  } cases[] = {
      {"iso-8859-1", "windows-1252"},
      {" Latin1 ", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"utf8", "UTF-8"},
      {"utf-16", "UTF-16LE"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"gb2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"sjis", "Shift_JIS"},
  };
  for (const auto& c : cases) {
    auto cs = LookupCharset(c.label);
    // Ends the test on an unknown label, since the next line dereferences the optional.
    ASSERT_TRUE(cs) << c.label;
    EXPECT_EQ(cs->name, c.encoding) << c.label;
  }
  EXPECT_FALSE(LookupCharset("x-unknown"));
  EXPECT_FALSE(LookupCharset(""));
}

TEST(CharsetTest, DecodesWithReplacementAndGoesOn) {
  struct Case {
    const char* label;
    // A std::string because the UTF-16 input holds a zero byte, where a C string would end.
    std::string in;
    const char* want;
  } cases[] = {
      {"windows-1252", "\x80 \x81 \xe9", "€ \u0081 é"},
      {"utf-8",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"shift_jis", "\x82\xa0\xff\x82\xa2", "あ\uFFFDい"},
      {"utf-16le", std::string("a\0b", 3), "a\uFFFD"},  // an odd last byte
      {"iso-2022-jp", "\x1b$B$\"\x1b(Bx", "あx"},
      {"x-user-defined", "a\x80", "a\uF780"},
      {"replacement", "anything", "\uFFFD"},
  };
  for (const auto& c : cases) {
    auto cs = LookupCharset(c.label);
    ASSERT_TRUE(cs) << c.label;
    EXPECT_EQ(DecodeCharset(*cs, c.in), c.want) << c.label;
  }
  // The output limit stops the conversion early.
  auto koi = LookupCharset("koi8-r");
  // Unlimited, the 100000 bytes would give 200000, as each becomes a two-byte Cyrillic letter. The
  // limit is where conversion may stop, not a cap, so the result can exceed 10 bytes.
  EXPECT_LE(DecodeCharset(*koi, std::string(100000, '\xf0'), 10).size(), 16384u + 2);
}

}  // namespace
}  // namespace yolvanex::mailreader
