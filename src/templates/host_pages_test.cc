// The pages visitors of the hosted websites see hold nothing that runs or
// loads from elsewhere, and carry the metas that keep them out of search
// results and in their colour scheme.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <map>
#include <string>
#include <vector>

#include "templates/host_pages_testing.h"

namespace yolvanex::templates {
namespace {

using ::testing::HasSubstr;

// What a page holds that a browser would run or fetch, and its head's metas.
struct Findings {
  std::vector<std::string> scripts_and_handlers;
  std::vector<std::string> outside_references;
  std::map<std::string, std::string> metas;
};

bool LeavesThePage(std::string_view value) {
  // "/" is the website's own home page and "#x" a place on this page;
  // anything with a scheme or a host of its own is elsewhere.
  if (value.starts_with("#")) return false;
  return !value.starts_with('/') || value.starts_with("//");
}

void Walk(const GumboNode* node, Findings& found) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& element = node->v.element;
  const std::string tag = gumbo_normalized_tagname(element.tag);
  if (element.tag == GUMBO_TAG_SCRIPT) found.scripts_and_handlers.push_back("<script>");
  std::map<std::string, std::string> attributes;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    const std::string name = attribute->name;
    attributes[name] = attribute->value;
    if (name.starts_with("on")) found.scripts_and_handlers.push_back(tag + " " + name);
    if ((name == "src" || name == "href" || name == "srcset" || name == "action") &&
        LeavesThePage(attribute->value)) {
      found.outside_references.push_back(tag + " " + name + "=" + attribute->value);
    }
  }
  if (element.tag == GUMBO_TAG_META && attributes.contains("name")) {
    found.metas[attributes["name"]] = attributes["content"];
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    Walk(static_cast<const GumboNode*>(element.children.data[i]), found);
  }
}

TEST(HostPagesTest, HoldNothingThatRunsOrLoadsFromElsewhere) {
  for (const HostPage& page : HostPages()) {
    SCOPED_TRACE(page.name);
    GumboOutput* parsed =
        gumbo_parse_with_options(&kGumboDefaultOptions, page.html.data(), page.html.size());
    Findings found;
    Walk(parsed->root, found);
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
    EXPECT_THAT(found.scripts_and_handlers, ::testing::IsEmpty());
    EXPECT_THAT(found.outside_references, ::testing::IsEmpty());
    EXPECT_EQ(found.metas["color-scheme"], page.color_scheme);
    if (page.robots.empty()) {
      EXPECT_FALSE(found.metas.contains("robots"));
    } else {
      EXPECT_EQ(found.metas["robots"], page.robots);
    }
    EXPECT_THAT(found.metas["viewport"], HasSubstr("width=device-width"));
  }
}

}  // namespace
}  // namespace yolvanex::templates
