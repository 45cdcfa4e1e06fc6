#include "mailreader/html_text.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <random>
#include <vector>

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
  // Text that makes the tree builder abort is not given to it.
  EXPECT_EQ(textFromHTML("<table><math><select><annotation-xml encoding=text/html><select><table>"),
            kHTMLNotConverted);
}

TEST(HTMLNestingTest, SeesTheNestingTheTreeBuilderWouldBuild) {
  // Formatting elements that paragraphs close are opened again after them.
  std::string distinct_bold;
  for (int i = 0; i < 5000; ++i) distinct_bold += "<p><b id=" + std::to_string(i) + ">x";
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
      // The builder used here tells unknown tags apart by nothing but that.
      {"unknown end tags close the nearest unknown element", Repeat("<x><y></x>", 5000), false},
      {"unclosed formatting in paragraphs", Repeat("<p><b>x", 5000), true},
      {"unknown end tags in foreign content", Repeat("<math><x><y></x>", 5000), false},
      {"formatting end tags without their element", Repeat("<span></b>", 5000), false},
      {"reopened formatting elements", distinct_bold, false},
      {"tables in tables",
       Repeat("</table><ol><center><center></table><table><table></table><center><center><center>"
              "</table><table><table><table></table>",
              700),
       false},
      {"select boxes", Repeat("<select><select><span>", 5000), false},
      {"hr ends a paragraph", Repeat("<p><hr><span><p>", 5000), false},
      {"unterminated comment dash", Repeat("<div><!-- -- --!>", 5000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLNestingWithin(c.html), c.within) << c.name;
}

// How deep the tree builder really nests a document.
int TreeDepth(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  int deepest = 0;
  std::vector<std::pair<const GumboNode*, int>> stack{{out->document, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    const GumboVector* children =
        node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
        : node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE
            ? &node->v.element.children
            : nullptr;
    for (unsigned i = 0; children && i < children->length; ++i)
      stack.emplace_back(static_cast<const GumboNode*>(children->data[i]), depth + 1);
  }
  gumbo_destroy_output(&options, out);
  return deepest;
}

// Documents made of a few tags each, repeated in random order, as a hostile
// sender would try them: the scan must never see much less nesting than the
// tree builder builds.
TEST(HTMLNestingTest, FollowsTheTreeBuilderOnMixedTags) {
  const std::vector<std::string> tokens = {"<div>",
                                           "</div>",
                                           "<p>",
                                           "</p>",
                                           "<li>",
                                           "<dd>",
                                           "<span>",
                                           "</span>",
                                           "<b>",
                                           "</b>",
                                           "<font color=red>",
                                           "</font>",
                                           "<a>",
                                           "</a>",
                                           "<em>",
                                           "</em>",
                                           "<table>",
                                           "</table>",
                                           "<tr>",
                                           "<td>",
                                           "</td>",
                                           "<tbody>",
                                           "<caption>",
                                           "<svg>",
                                           "</svg>",
                                           "<math>",
                                           "<mi>",
                                           "<mglyph>",
                                           "<g>",
                                           "</g>",
                                           "<g/>",
                                           "<x/>",
                                           "<x>",
                                           "</x>",
                                           "<y>",
                                           "</y>",
                                           "<foreignObject>",
                                           "</foreignObject>",
                                           "<title>",
                                           "</title>",
                                           "<style>",
                                           "<textarea>",
                                           "</textarea>",
                                           "<form>",
                                           "</form>",
                                           "<button>",
                                           "<select>",
                                           "</select>",
                                           "<option>",
                                           "<optgroup>",
                                           "<rt>",
                                           "<ruby>",
                                           "</ruby>",
                                           "<nobr>",
                                           "<br>",
                                           "</br>",
                                           "<hr>",
                                           "<!--",
                                           "-->",
                                           "<![CDATA[",
                                           "]]>",
                                           "<h1>",
                                           "</h1>",
                                           "<template>",
                                           "</template>",
                                           "<frameset>",
                                           "<body>",
                                           "<html>",
                                           "<annotation-xml encoding=text/html>",
                                           "<object>",
                                           "</object>",
                                           "<applet>",
                                           "<ul>",
                                           "<ol>",
                                           "<center>",
                                           "text",
                                           "<img>",
                                           "<input>",
                                           "'\"",
                                           "<div title='>",
                                           "<pre>",
                                           "<colgroup>",
                                           "<thead>",
                                           "</tr>",
                                           "</tbody>"};
  std::mt19937 random(65);
  for (int doc = 0; doc < 1000; ++doc) {
    std::vector<int> picked(2 + random() % 8);
    for (int& p : picked) p = random() % tokens.size();
    std::string html;
    for (int n = 4 * (20 + random() % 200); n > 0; --n)
      html += tokens[picked[random() % picked.size()]];
    // The scan sees at least a third of the real nesting, less a little:
    // it refuses the document at any limit below that.
    int real = TreeDepth(html);
    if (real <= 10) continue;
    int limit = (real - 10 + 2) / 3 - 1;
    ASSERT_FALSE(HTMLNestingWithin(html, limit)) << real << " " << html;
  }
}

}  // namespace
}  // namespace yolvanex::mailreader
