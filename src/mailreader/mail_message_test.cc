/*
 * Takes raw headers through parseMailHeader and messageSummary, then compares the record's fields
 * and the exact JSON text, so key order, left-out keys and escaping are all pinned.
 */
#include "mailreader/mail_message.h"

#include <gtest/gtest.h>

#include "mailreader/mail_body.h"

namespace yolvanex::mailreader {
namespace {

// The blank that joins the folded Subject lines vanishes between two encoded words. The space
// after "élève" comes from the "_" that opens the second word.
TEST(MessageSummaryTest, DecodesTheAddressFieldsAndKeepsTheDate) {
  auto p = parseMailHeader(
      "From: =?UTF-8?Q?Ana_Nov=C3=A1k?= <ana@example.org>\r\n"
      "To: =?ISO-8859-2?Q?=A3ukasz?= <l@example.pl>\r\n"
      "Subject: =?UTF-8?B?w6lsw6h2ZQ==?=\r\n"
      "  =?UTF-8?Q?_et_ma=C3=AEtre?=\r\n"
      "Date: =?UTF-8?Q?not_decoded?=\r\n\r\n");
  ASSERT_TRUE(p);
  MailMessage m = messageSummary(p->header);
  EXPECT_EQ(m.subject, "élève et maître");
  EXPECT_EQ(m.from, "Ana Novák <ana@example.org>");
  EXPECT_EQ(m.to, "Łukasz <l@example.pl>");
  // Decoding would have turned this into "not decoded".
  EXPECT_EQ(m.date, "=?UTF-8?Q?not_decoded?=");
  EXPECT_EQ(m.id, "");
  EXPECT_EQ(m.body, "");
}

TEST(MailMessageJSONTest, UntrustedTextEncodesSafely) {
  // A subject in a charset the sender did not use, and a body cut inside a
  // UTF-8 sequence by the text limit.
  auto p = parseMailHeader(
      "Subject: caf\xe9 <b>&amp;\r\n"
      "Content-Type: text/plain; charset=utf-16le\r\n\r\n");
  ASSERT_TRUE(p);
  MailMessage m = messageSummary(p->header);
  m.id = "id1";
  m.size = 42;
  // 0xC3 opens a two-byte UTF-8 sequence; without its second byte it is invalid and is encoded as
  // U+FFFD.
  m.body = std::string(10, 'x') + "\xc3";
  auto json = core::EncodeJSON(MailMessageJSON(m));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"id\":\"id1\",\"subject\":\"caf\\ufffd \\u003cb\\u003e\\u0026amp;\",\"from\":\"\","
            "\"to\":\"\",\"date\":\"\",\"size\":42,\"unread\":false,"
            "\"body\":\"xxxxxxxxxx\\ufffd\"}");

  // The same record again: the emptied body loses its key, while attachments and truncated now
  // appear after unread.
  m.body.clear();
  m.attachments = {"a.pdf"};
  m.truncated = true;
  m.unread = true;
  EXPECT_EQ(*core::EncodeJSON(MailMessageJSON(m)),
            "{\"id\":\"id1\",\"subject\":\"caf\\ufffd \\u003cb\\u003e\\u0026amp;\",\"from\":\"\","
            "\"to\":\"\",\"date\":\"\",\"size\":42,\"unread\":true,"
            "\"attachments\":[\"a.pdf\"],\"truncated\":true}");
}

}  // namespace
}  // namespace yolvanex::mailreader
