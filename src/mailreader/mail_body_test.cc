/*
 * Runs whole messages through parseMailHeader and extractMailBody and checks what a caller gets
 * back: the joined text, the attachment names and the truncated flag. Read ties the two calls
 * together, Fixture loads stored messages, and Multipart builds a message that can itself serve as
 * a part of another. The cases go from stored messages through single parts, attachments and
 * multipart framing to the limits on size, depth and part count.
 */
#include "mailreader/mail_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace yolvanex::mailreader {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path starts at YOL_SOURCE_DIR, or at the working directory when the variable is unset.
// Binary mode keeps CRLF pairs as stored, which the expected texts depend on. A file that cannot
// be opened gives an empty string, which parseMailHeader refuses, so Read reports the failure.
std::string Fixture(const std::string& name) {
  const char* root = std::getenv("YOL_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/src/mailreader/testdata/" + name,
                  std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts at depth 0 with a full part budget for each message, so one case cannot use up the budget
// of the next. A header that does not parse fails the test and gives an empty MailBody, because
// there is then no parsed result to read.
MailBody Read(std::string_view message) {
  auto parsed = parseMailHeader(message);
  EXPECT_TRUE(parsed) << parsed.error().message();
  if (!parsed) return {};
  int budget = kMIMEPartBudget;
  return extractMailBody(parsed->header, parsed->body, 0, budget);
}

// Each part brings its own header block, or begins with a bare "\r\n" when it has no fields. The
// CRLF added after a part belongs to the next boundary, not to the part: boundary "b" with part
// "\r\nfirst" gives "--b\r\n\r\nfirst\r\n--b--\r\n", whose body reads back as "first".
std::string Multipart(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string out =
      "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
  for (const auto& part : parts) out += "--" + boundary + "\r\n" + part + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

TEST(ExtractMailBodyTest, MessagesFromMailWriters) {
  MailBody mixed = Read(Fixture("mixed_alternative_pdf.eml"));
  // The two texts are joined with "\n\n". The CRLF before it is the first text's own line end,
  // which is kept.
  EXPECT_EQ(mixed.text,
            "Hello Ben,\r\nthe report is attached.\r\n\n\n"
            "Hello  Ben , \nthe report is attached.");
  EXPECT_THAT(mixed.attachments, ElementsAre("report.pdf"));
  EXPECT_FALSE(mixed.truncated);

  MailBody named = Read(Fixture("attachment_names.eml"));
  EXPECT_EQ(named.text, "See the files.\r\n");
  EXPECT_THAT(named.attachments, ElementsAre("naïve.txt", "Unnamed attachment"));

  EXPECT_EQ(Read(Fixture("qp_iso_8859_2.eml")).text, "Pozdrav iz Łódźi, žluťoučký kůň.\n");
}

// A decoding fault replaces the whole text with kTextNotDecoded, even where a good prefix exists:
// "aGVs*bG8=" yields "hel" before the "*", yet none of it is shown. An image without a name gives
// neither text nor an attachment name.
TEST(ExtractMailBodyTest, SinglePartTexts) {
  struct Case {
    std::string header;
    std::string body;
    std::string want;
  } cases[] = {
      {"", "no header fields at all\n", "no header fields at all\n"},
      {"Content-Type: text/plain; charset=\"x-unknown\"\r\n", "caf\xe9", "caf\xe9"},
      {"Content-Type: text/plain; charset=windows-1251\r\n", "\xcf\xf0\xe8", "При"},
      {"Content-Type: text/plain; charset=us-ascii\r\n", "caf\xe9", "café"},  // windows-1252
      {"Content-Type: not a type\r\n", "read as plain text", "read as plain text"},
      {"Content-Type: image/png\r\n", "\x89PNG", ""},
      {"Content-Transfer-Encoding: base64\r\n", "aGVs\r\nbG8g\nd29y\r\nbGQ=\r\n", "hello world"},
      {"Content-Transfer-Encoding: BASE64\r\n", "aGVs*bG8=", std::string(kTextNotDecoded)},
      {"Content-Transfer-Encoding: base64\r\n", "aGVsbG8", std::string(kTextNotDecoded)},
      {"Content-Transfer-Encoding: quoted-printable\r\n", "a=3Db =\r\nc 5=+2 =XY\r\n",
       "a=b c 5=+2 =XY\r\n"},
      {"Content-Transfer-Encoding: quoted-printable\r\n", "bell \x07",
       std::string(kTextNotDecoded)},
      {"Content-Transfer-Encoding: 8bit\r\n", "=41 stays", "=41 stays"},
      {"Content-Type: text/html\r\n",
       "<html><head><title>t</title></head><body><p>one</p><div>two</div></body></html>",
       "one \ntwo"},
  };
  for (const auto& c : cases) {
    // The added CRLF is the blank line that ends the header. With an empty header the message
    // begins with it, which parseMailHeader accepts as a header without fields.
    MailBody b = Read(c.header + "\r\n" + c.body);
    EXPECT_EQ(b.text, c.want) << c.header << c.body;
    EXPECT_THAT(b.attachments, IsEmpty());
    EXPECT_FALSE(b.truncated);
  }
}

// The body of notes.txt is not valid base64, so kTextNotDecoded would turn up in the text if the
// part were decoded. A name parameter alone makes a text part an attachment, the disposition
// matches in any letter case, and the names come in the order of the parts, nested ones first.
TEST(ExtractMailBodyTest, AttachmentsAreNamedNeverRead) {
  std::string message = Multipart(
      "outer", {"Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
                "--inner\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
                "--inner\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n*** not base64 ***\r\n"
                "--inner--",
                "Content-Type: application/pdf\r\n"
                "Content-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\r\n"
                "\r\n%PDF",
                "Content-Type: text/plain\r\nContent-Disposition: ATTACHMENT\r\n\r\nnot shown"});
  MailBody b = Read(message);
  EXPECT_EQ(b.text, "the text");
  EXPECT_THAT(b.attachments, ElementsAre("notes.txt", "résumé.pdf", "Unnamed attachment"));
  EXPECT_FALSE(b.truncated);
}

// None of these shapes counts as truncation, not even the malformed part that costs the message
// its later parts. In the "--bx" case the "x" after the boundary text shows that the line is
// content, so the search for the real boundary goes on.
TEST(ExtractMailBodyTest, MultipartShapes) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"line feeds only",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n--b--\n",
       "one\n\ntwo"},
      {"no closing boundary", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nlast",
       "last"},
      {"a malformed part ends the parts",
       Multipart("b", {"\r\nfirst", "no colon here\r\n\r\nlost", "\r\nnever reached"}), "first"},
      {"a boundary inside a longer line is text",
       Multipart("b", {"\r\nline\r\n--bx not a boundary", "\r\nnext"}),
       "line\r\n--bx not a boundary\n\nnext"},
      {"empty parts leave no blank texts", Multipart("b", {"\r\n", "\r\nonly"}), "only"},
      {"no boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--\r\n\r\nx\r\n", ""},
  };
  for (const auto& c : cases) {
    MailBody b = Read(c.message);
    EXPECT_EQ(b.text, c.want) << c.name;
    EXPECT_FALSE(b.truncated) << c.name;
  }
}

TEST(ExtractMailBodyTest, LimitsMarkTheBodyTruncated) {
  // A text part keeps its first 512 KiB.
  MailBody big = Read("Content-Type: text/plain\r\n\r\n" + std::string(kMaxTextPartBytes + 1, 'x'));
  EXPECT_EQ(big.text.size(), kMaxTextPartBytes);
  EXPECT_TRUE(big.truncated);
  // A text of exactly the limit is whole; only the extra byte in the case above sets the flag.
  MailBody exact = Read("\r\n" + std::string(kMaxTextPartBytes, 'x'));
  EXPECT_FALSE(exact.truncated);
  // A fault past what is kept does not matter.
  MailBody late = Read("Content-Transfer-Encoding: base64\r\n\r\n" +
                       std::string(kMaxTextPartBytes / 3 * 4 + 8, 'A') + "*");
  // 524288 / 3 * 4 + 8 is 699056 characters, or 174764 groups of four, which decode to 524292
  // bytes. The limit is thus passed by 4 bytes before the "*" is reached.
  EXPECT_EQ(late.text.size(), kMaxTextPartBytes);
  EXPECT_TRUE(late.truncated);

  // Nine levels of multipart put the innermost text at depth 9.
  auto nested = [](int levels, const std::string& text) {
    std::string part = "Content-Type: text/plain\r\n\r\n" + text;
    // Wraps from the inside out, so "b1" is the outermost boundary. Each level needs a boundary of
    // its own, or an outer reader would stop at an inner boundary line.
    for (int i = levels; i > 0; --i) part = Multipart("b" + std::to_string(i), {part});
    return part;
  };
  MailBody deep = Read(nested(9, "too deep"));
  EXPECT_EQ(deep.text, "");
  EXPECT_TRUE(deep.truncated);
  // Depth 8 is the last one read, so this case and the one above pin the limit from both sides.
  MailBody deepest_read = Read(nested(8, "at depth eight"));
  EXPECT_EQ(deepest_read.text, "at depth eight");
  EXPECT_FALSE(deepest_read.truncated);

  // The message and 64 parts are 65: the budget of 64 reads 63 of them.
  std::vector<std::string> parts;
  std::string want;
  for (int i = 1; i <= 64; ++i) {
    parts.push_back("\r\np" + std::to_string(i));
    // The separator goes before each part but the first: "p1\n\np2" and so on up to p63. The 64th
    // part is in the message but not in the expected text.
    if (i <= 63) want += (i > 1 ? "\n\np" : "p") + std::to_string(i);
  }
  MailBody many = Read(Multipart("b", parts));
  EXPECT_EQ(many.text, want);
  EXPECT_TRUE(many.truncated);
}

}  // namespace
}  // namespace yolvanex::mailreader
