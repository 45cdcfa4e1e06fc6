/*
 * Checks the encoders on exact wire bytes and, where the exact form is free, by decoding the
 * output back and measuring its lines or words. Bodies pass through writeBody into a callback that
 * gathers the chunks; DotWriter is fed directly in two pieces, so its line state must carry from
 * one Write to the next. Subjects and header blocks are plain string results and need no sink.
 */
#include "mailcontrol/smtp_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "mailcontrol/test_decoding.h"

namespace yolvanex::mailcontrol {
namespace {

using ::testing::HasSubstr;

// Joins the chunks in the order they arrive, so a result does not depend on where the encoder
// flushes.
std::string Collect(std::string_view body) {
  std::string out;
  auto st = writeBody(
      [&out](std::string_view bytes) {
        out += bytes;
        return core::Ok();
      },
      body);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(QuotedPrintableTest, BodiesDecodeBackWithinTheLineLimit) {
  // Longer than the 76 characters a line may hold, so the encoder has to break it softly. The 40
  // equals signs do the same after encoding: 40 times =3D is 120 characters.
  const std::string hundred(100, 'a');
  struct Case {
    std::string body;
    std::string wire;  // empty: only the round trip and the limits are checked
  };
  const Case cases[] = {
      {"plain line\n", "plain line\r\n"},
      {"trailing blank \nnext\n", "trailing blank=20\r\nnext\r\n"},
      {"trailing tab\t\n", "trailing tab=09\r\n"},
      {"ends in a blank ", "ends in a blank=20"},
      {"a=b\n", "a=3Db\r\n"},
      {"caf\xc3\xa9\n", "caf=C3=A9\r\n"},
      {"crlf\r\nlone\rcr\n", "crlf\r\nlone=0Dcr\r\n"},
      {"inner  blanks stay\n", "inner  blanks stay\r\n"},
      {hundred + "\n", ""},
      {std::string(80, ' ') + "\n", ""},
      {std::string(40, '=') + "\n", ""},
      {std::string(30, '\xe9') + " \n", ""},
      {".starts with a dot\n..two\n", ".starts with a dot\r\n..two\r\n"},
  };
  for (const auto& c : cases) {
    std::string wire = Collect(c.body);
    if (!c.wire.empty()) {
      EXPECT_EQ(wire, c.wire) << c.body;
    }
    // A line feed with or without a carriage return before it is expected as CRLF, while a lone
    // carriage return stays: "lone\rcr\n" becomes "lone\rcr\r\n".
    std::string expected = std::regex_replace(c.body, std::regex("\r?\n"), "\r\n");
    EXPECT_EQ(decoding::DecodeQuotedPrintable(wire), expected) << c.body;
    size_t start = 0;
    // Steps over the two bytes of each CRLF; lines ended by a soft break are measured too, with
    // their closing "=".
    for (size_t end; (end = wire.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string_view line(wire.data() + start, end - start);
      EXPECT_LE(line.size(), 76u) << c.body;
      EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << c.body;
    }
  }
}

TEST(QuotedPrintableTest, TheFirstWriteErrorComesBack) {
  int calls = 0;
  auto st = writeBody(
      [&calls](std::string_view) {
        ++calls;
        return core::Fail("broken pipe");
      },
      std::string(100000, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  // Neither the rest of the long body nor the flush on closing may reach the sink after its first
  // failure.
  EXPECT_EQ(calls, 1);
}

TEST(DotWriterTest, StuffsLeadingDotsAndEndsWithTheLoneDot) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"}, {".\r\n", "..\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},        {"", ".\r\n"},
      {"x.y\r\n", "x.y\r\n.\r\n"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    DotWriter dot([&out](std::string_view bytes) {
      out += bytes;
      return core::Ok();
    });
    // Written in two pieces, split just before a dot where there is one.
    size_t split = in.find('.');
    // Without a dot the text is halved, "no end" into "no " and "end". For ".\r\n" the first piece
    // is empty and must not end the line start.
    if (split == std::string::npos) split = in.size() / 2;
    ASSERT_TRUE(dot.Write(in.substr(0, split)));
    ASSERT_TRUE(dot.Write(in.substr(split)));
    ASSERT_TRUE(dot.Close());
    EXPECT_EQ(out, want) << in;
  }
}

TEST(SubjectTest, PlainTextStaysAndTheRestBecomesShortEncodedWords) {
  EXPECT_EQ(SubjectHeaderValue("Order 17 shipped"), "Order 17 shipped");
  EXPECT_EQ(SubjectHeaderValue("tab\there ~"), "tab\there ~");
  std::string accented;
  // Each round adds 20 bytes, so the loop stops at exactly 200. The literals are cut after \xa9
  // because a hex escape would swallow the "d" or "e" that follows as further digits.
  while (accented.size() < 200)
    accented +=
        "Commande exp\xc3\xa9"
        "di\xc3\xa9"
        "e ";
  for (const std::string& subject : {std::string("Commande exp\xc3\xa9"
                                                 "di\xc3\xa9"
                                                 "e"),
                                     accented, std::string("\xe2\x82\xac=?_ mixed")}) {
    std::string value = SubjectHeaderValue(subject);
    EXPECT_NE(value, subject);
    EXPECT_EQ(decoding::DecodeEncodedWords(value), subject) << value;
    // Blanks separate the encoded words, so each extracted token is one whole word to measure.
    std::istringstream words(value);
    for (std::string word; words >> word;) {
      EXPECT_LE(word.size(), 75u) << word;
      EXPECT_TRUE(word.starts_with("=?UTF-8?q?") && word.ends_with("?=")) << word;
    }
  }
}

TEST(HeaderBlockTest, FieldsInOrderWithTheJobsMessageID) {
  Envelope e{
      .ID = 42, .From = "info@example.com", .To = "bob@example.net", .Subject = "Hi", .Body = ""};
  // 2006-01-02 15:04:05 UTC, a Monday.
  auto when = std::chrono::system_clock::from_time_t(1136214245);
  // The Message-ID joins the envelope's ID 42 with the domain of the From address, not that of To.
  EXPECT_EQ(HeaderBlock(e, when),
            "From: info@example.com\r\nTo: bob@example.net\r\nSubject: Hi\r\n"
            "Date: Mon, 02 Jan 2006 15:04:05 +0000\r\n"
            "Message-ID: <yolvanex-42@example.com>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
  EXPECT_EQ(MessageDate(std::chrono::system_clock::from_time_t(0)),
            "Thu, 01 Jan 1970 00:00:00 +0000");
}

}  // namespace
}  // namespace yolvanex::mailcontrol
