/*
 * Checks the rendered error pages and the template behind them. The first test covers codes that
 * must be refused, the second goes through the supported statuses and looks for each text inside
 * its element, and the last drives PageTemplate directly with small sources, for escaping and
 * parse errors that the fixed error page does not bring out.
 */
#include "templates/error_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "templates/page_template.h"

namespace yolvanex::templates {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RenderErrorPage, RefusesCodesWithoutAPage) {
  // The codes include real statuses without a page (418, 501), a success status, zero, and 4030,
  // which would slip through if only the first three digits were compared.
  for (int code : {418, 0, 200, 501, 4030}) {
    auto page = RenderErrorPage(code);
    ASSERT_FALSE(page) << code;
    EXPECT_EQ(page.error().message(), "unsupported YOL error code " + std::to_string(code));
  }
}

TEST(RenderErrorPage, ShowsEachStatusWithItsTextsAndSplitDigits) {
  struct Case {
    int code;
    std::string title, description, advice, digits;
  };
  // The texts are written out again instead of being read from the table, so that changing a
  // visitor's text by accident fails here.
  const Case cases[] = {
      {403, "Access Restricted", "You do not have permission to view this resource.",
       "Check the address or contact the website owner if you believe you should have access.",
       R"(4<span class="accent">0</span>3)"},
      {404, "Page Not Found",
       "The page you are looking for is unavailable. It may have moved, or the address may be "
       "incorrect.",
       "Check the address or return to the website home page.",
       R"(4<span class="accent">0</span>4)"},
      {500, "Something Went Wrong",
       "The website encountered an unexpected error and could not complete your request.",
       "Try again later. If the problem continues, contact the website owner.",
       R"(5<span class="accent">0</span>0)"},
      {502, "Invalid Upstream Response",
       "The website received an invalid response from an upstream service.",
       "Please try again later. The website owner may need to check its application services.",
       R"(5<span class="accent">0</span>2)"},
      {503, "Temporarily Unavailable",
       "The website cannot handle your request right now. It may be busy or undergoing "
       "maintenance.",
       "Please try again in a little while.", R"(5<span class="accent">0</span>3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto page = RenderErrorPage(c.code);
    ASSERT_TRUE(page) << page.error().message();
    const std::string code = std::to_string(c.code);
    EXPECT_THAT(*page, StartsWith("<!doctype html>\n<html lang=\"en\">"));
    EXPECT_THAT(*page, HasSubstr("<title>" + code + " - " + c.title + " | YOL</title>"));
    // The leading ">" and the closing tag pin the whole end of the element, so extra text after
    // the title would fail.
    EXPECT_THAT(*page, HasSubstr(">" + code + ": " + c.title + "</h1>"));
    EXPECT_THAT(*page, HasSubstr(">" + c.description + "</p>"));
    EXPECT_THAT(*page, HasSubstr(">" + c.advice + "</p>"));
    // Looks for the three digits as one run of markup, with only the middle one inside the accent
    // span.
    EXPECT_THAT(*page, HasSubstr(R"(aria-hidden="true">)" + c.digits + "</p>"));
    EXPECT_THAT(*page, HasSubstr(R"(<a class="button" href="/">Go to Website Home</a>)"));
    EXPECT_THAT(*page,
                HasSubstr("Website content and access are managed by this website's owner."));
    // Self-contained: nothing for the browser to fetch or run.
    for (const char* outside : {"<script", "<link", "src=", "url(", "http:", "https:", "@import"}) {
      EXPECT_THAT(*page, Not(HasSubstr(outside)));
    }
  }
}

TEST(PageTemplate, EscapesInsertedTextAndRefusesUnknownFields) {
  constexpr std::string_view kFields[] = {"A", "B"};
  auto page = PageTemplate::Parse("t", "<p>{{.A}}</p>{{.B}}{{.A}}", kFields);
  ASSERT_TRUE(page) << page.error().message();
  // Values match the field names by position: A gets the markup and B gets "x". A is used twice in
  // the source, so its escaped form has to appear at both places.
  const std::string values[] = {R"(<b>&'")", "x"};
  auto html = page->Execute(values);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(*html, "<p>&lt;b&gt;&amp;&#39;&#34;</p>x&lt;b&gt;&amp;&#39;&#34;");

  // A misspelt field is caught by Parse, before any value is given.
  auto unknown = PageTemplate::Parse("t", "<p>{{.C}}</p>", kFields);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(template: t: unknown field "C")");
  // A placeholder that is never closed is an error too, not literal text.
  EXPECT_FALSE(PageTemplate::Parse("t", "<p>{{.A</p>", kFields));
}

}  // namespace
}  // namespace yolvanex::templates
