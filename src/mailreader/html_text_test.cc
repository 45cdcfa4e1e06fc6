#include "mailreader/html_text.h"

#include <gtest/gtest.h>

#include "mailreader/html_nesting.h"

namespace yolvanex::mailreader {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextFromHTMLTest, KeepsTheReadableText) {
  std::string text = textFromHTML(
      "<!DOCTYPE html><html><head><title>Title</title><style>p { color: red }</style>"
      "<script>var hidden = 1;</script></head><body><div>Dear Ana,</div>"
      "<p>Your <b>invoice</b> &amp; receipt.<br>Thanks</p><!-- a comment -->"
      "<script>alert('no')</script><table><tr><td>cell</td></tr></table></body></html>");
  EXPECT_EQ(text, "Dear Ana, \nYour  invoice  & receipt. \nThanks cell");
  for (const char* gone : {"<", "Title", "color", "hidden", "alert", "comment"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_EQ(textFromHTML(""), "");
  EXPECT_EQ(textFromHTML("no markup at all"), "no markup at all");
}

TEST(TextFromHTMLTest, DeepNestingIsRefusedBeforeParsing) {
  EXPECT_EQ(textFromHTML(Repeat("<div>", 800) + "deep text" + Repeat("</div>", 800)), "deep text");
  EXPECT_EQ(textFromHTML(Repeat("<div>", 100000) + "x"), kHTMLNotConverted);
}

TEST(HTMLNestingTest, SeesTheNestingTheTreeBuilderWouldBuild) {
  struct Case {
    const char* name;
    std::string html;
    bool within;
  } cases[] = {
      // Text that mail really carries.
      {"closed siblings", Repeat("<div><span>a</span></div>", 5000), true},
      {"unclosed p", Repeat("<p>para", 2000), true},
      {"unclosed li", "<ul>" + Repeat("<li>item", 2000), true},
      {"unclosed td and tr", "<table>" + Repeat("<tr><td>a<td>b", 2000), true},
      {"unclosed option", "<select>" + Repeat("<option>o", 2000), true},
      {"unclosed a", Repeat("<a href=x>link ", 2000), true},
      {"unclosed span in closed div", Repeat("<div><span>a</div>", 3000), true},
      {"void elements", Repeat("<br><img src=x><hr><input>", 2000), true},
      {"self-closed svg children", "<svg>" + Repeat("<path d='M0'/>", 3000) + "</svg>", true},
      {"tags in attribute values", "<div title='" + Repeat("<div>", 3000) + "'>x</div>", true},
      {"tags in comments", "<!--" + Repeat("<div>", 3000) + "-->", true},
      {"tags in raw text",
       "<script>" + Repeat("<div>", 3000) + "</script>" + "<textarea>" + Repeat("<div>", 3000) +
           "</textarea>",
       true},
      {"800 nested", Repeat("<div>", 800) + Repeat("</div>", 800), true},
      // Text that nests deeply however it is written.
      {"nested", Repeat("<div>", 5000), false},
      {"stray end tags", Repeat("<div></span>", 5000), false},
      {"end tags in comments", Repeat("<div><!--</div>-->", 5000), false},
      {"end tags in attributes", Repeat("<div title=\"</div>\">", 5000), false},
      {"unquoted value with a quote", Repeat("<div a=x\"></div>", 1) + Repeat("<div a=b\">", 5000),
       false},
      {"end tag behind a special element", Repeat("<x><div></x></div>", 5000), false},
      {"form end tag closes only the form", Repeat("<form><x></form>", 5000), false},
      {"list items in definitions", Repeat("<li><dd>", 5000), false},
      {"ruby text outside ruby", Repeat("<rt>", 5000), false},
      {"self-closing in HTML", Repeat("<x/>", 5000), false},
      {"svg end tag from HTML content", Repeat("<svg><g><b></svg>", 5000), false},
      {"svg title holds HTML", "<svg><title>" + Repeat("<div>", 5000), false},
      {"svg style is no raw text", "<svg><style>" + Repeat("<g>", 5000), false},
      {"after a breakout", "<svg><g><b></b>" + Repeat("<x/>", 5000), false},
      {"comment closed early", Repeat("<div><!--->", 5000), false},
      {"table tags outside a table", Repeat("<tbody><i>", 5000), false},
      {"framesets", Repeat("<frameset>", 5000), false},
      {"no raw text in framesets", "<frameset><textarea>" + Repeat("<frameset>", 5000), false},
      {"unterminated comment dash", Repeat("<div><!-- -- --!>", 5000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLNestingWithin(c.html), c.within) << c.name;
}

}  // namespace
}  // namespace yolvanex::mailreader
