/*
 * Pins the exact strings textFromHTML returns, blanks and line feeds included, for one small whole
 * document, a table of short inputs and a set of very deep, long or oddly nested ones. The calls
 * share no state, so cases can be added or reordered freely. Only results are checked and no time
 * is measured, so a pass that became slow would show only as a slow run.
 */
#include "mailreader/html_text.h"

#include <gtest/gtest.h>

#include <string>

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
  // The double blanks belong here: "Your " keeps its own blank and gets another when the b element
  // ends its text node, and " & receipt." brings one after the blank that follows "invoice".
  EXPECT_EQ(text, "Dear Ana, \nYour  invoice  & receipt. \nThanks cell");
  for (const char* gone : {"<", "Title", "color", "hidden", "alert", "comment"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_EQ(textFromHTML(""), "");
  EXPECT_EQ(textFromHTML("no markup at all"), "no markup at all");
}

// The texts an HTML5 tree walk gives for what mail carries.
TEST(TextFromHTMLTest, ReadsAsTheDocumentTreeWould) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  } cases[] = {
      {"references",
       "<p>caf&eacute; &#233;t&#xE9; &lt;b&gt; &nbsp;x &amp &notit; &#128; &#0; &bogus; &#;</p>",
       "café été <b> \u00a0x & ¬it; € \uFFFD &bogus; &#;"},
      {"line ends", "<p>one\r\ntwo\rthree</p>", "one\ntwo\nthree"},
      {"title outside the head is shown", "<p>a</p><title>T &amp; C</title>", "a T & C"},
      {"head ends at body content", "<head><title>x</title>visible<title>t2</title>", "visible t2"},
      {"head content after the head", "<head></head><title>hidden</title><body>b</body>", "b"},
      {"textarea and pre drop their first line feed",
       "<textarea>\nfield &amp; text</textarea><pre>\ncode</pre>", "field & text code"},
      {"raw text", "<xmp><b>not bold</b></xmp><style>x</style ><script>y</SCRIPT>z",
       "<b>not bold</b> z"},
      {"stray end tags do not split text", "a</span>b</font>c", "abc"},
      {"an end tag without its paragraph is an empty paragraph", "a</p>b", "a \nb"},
      {"end br is a br", "a</br>b", "a \nb"},
      {"comments split text", "a<!-- c -->b<!-->c<?pi?>d<!x>e", "a b c d e"},
      {"lone angle brackets are text, \"</ \" a comment", "1 < 2 > 0 <3 </ a", "1 < 2 > 0 <3"},
      {"attributes hide markup", "<a title='</a><p>' href=\"x>\">link</a>", "link"},
      {"unterminated tag is dropped", "text<a href='x", "text"},
      {"svg", "<svg><title>icon</title><text>T<![CDATA[ <c> ]]></text><g/></svg>after",
       "icon T <c>  after"},
      {"lists and tables", "<ul><li>one<li>two</ul><table><tr><td>a<td>b</table>", "one two a b"},
      {"plaintext", "<plaintext><p>all &amp; text", "<p>all &amp; text"},
  };
  // In the references row 128 is 0x80, entry 0 of the C1 table, hence the euro sign. In the svg
  // row the CDATA text joins the node begun by T, so two blanks precede "after": its own last one
  // and the node's.
  for (const auto& c : cases) EXPECT_EQ(textFromHTML(c.html), c.text) << c.name;
}

// Text a hostile sender writes to make a tree builder's work explode, or to
// make one abort, reads in one pass like any other.
TEST(TextFromHTMLTest, HostileTextReadsInOnePass) {
  std::string formatting = "<p>";
  for (int i = 0; i < 900; ++i) formatting += "<b x=" + std::to_string(i) + ">";
  formatting += Repeat("</p><p>x", 4000);
  std::string text = textFromHTML(formatting);
  // Each repeat yields "x", the blank that ends its node and the next paragraph's line feed: 3
  // characters from 8 of input. The line feeds before the first x are trimmed.
  EXPECT_EQ(text.substr(0, 6), "x \nx \n");
  EXPECT_LT(text.size(), formatting.size());

  // 800 is past the 512 elements tracked, so the last 288 end tags find nothing open and count as
  // stray.
  EXPECT_EQ(textFromHTML(Repeat("<div>", 800) + "deep text" + Repeat("</div>", 800)), "deep text");
  EXPECT_EQ(textFromHTML(Repeat("<div>", 100000) + "x"), "x");
  EXPECT_EQ(textFromHTML(Repeat("<span>", 100000) + "x" + Repeat("</span>", 100000)), "x");
  EXPECT_EQ(textFromHTML("<table><math><select><annotation-xml encoding=text/html><select><table>"
                         "ok"),
            "ok");
  EXPECT_EQ(textFromHTML(Repeat("&", 100000)), Repeat("&", 100000));
  // ReadTag keeps 65 characters of the name, one over what Push accepts, so the element is never
  // tracked and its end tag is stray.
  EXPECT_EQ(textFromHTML("<" + std::string(100000, 'x') + ">y</" + std::string(100000, 'x') + ">"),
            "y");
}

}  // namespace
}  // namespace yolvanex::mailreader
