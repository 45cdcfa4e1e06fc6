#include "mailreader/mail_header.h"

#include <gtest/gtest.h>

namespace yolvanex::mailreader {
namespace {

TEST(ParseMailHeaderTest, RefusesWhatIsNotAHeader) {
  const char* cases[] = {
      "",
      "From: a@example.org\r\nno colon here\r\n\r\nbody",
      " From: x\r\n\r\n",
      "\tFrom: x\r\n\r\n",
      "Bad Key: v\r\n\r\n",
      "Subject (x): v\r\n\r\n",
  };
  for (const char* data : cases) EXPECT_FALSE(parseMailHeader(data)) << data;
}

TEST(ParseMailHeaderTest, ReadsFieldsAndBody) {
  auto p = parseMailHeader(
      "From: Ana <ana@example.org>\r\n"
      "Subject: a long\r\n"
      "   folded\r\n"
      "\tsubject  \r\n"
      "subject: second\n"
      "X-Empty:\r\n"
      "\r\n"
      "Body line\r\n\r\nmore\r\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->header.Get("subject"), "a long folded subject");
  EXPECT_EQ(p->header.Get("FROM"), "Ana <ana@example.org>");
  EXPECT_TRUE(p->header.Has("x-empty"));
  EXPECT_FALSE(p->header.Has("To"));
  EXPECT_EQ(p->body, "Body line\r\n\r\nmore\r\n");
}

TEST(ParseMailHeaderTest, HeaderAtTheEndOfTheData) {
  // A whole file that is nothing but a header is a message without a body.
  auto whole = parseMailHeader("Subject: only a header\r\nFrom: x@example.org");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header.Get("From"), "x@example.org");
  EXPECT_EQ(whole->body, "");
  // The listing reads the first 64 KiB; a header that goes on past them is
  // not known to be whole.
  std::string big = "Subject: big\r\nX-Padding: " + std::string(70 * 1024, 'a') + "\r\n\r\nbody";
  std::string_view first = std::string_view(big).substr(0, 65536);
  EXPECT_FALSE(parseMailHeader(first, /*cut=*/true));
  EXPECT_TRUE(parseMailHeader(big, /*cut=*/false));
  // A cut inside the body does not matter.
  EXPECT_TRUE(parseMailHeader("Subject: small\r\n\r\nbody cut he", /*cut=*/true));
}

}  // namespace
}  // namespace yolvanex::mailreader
