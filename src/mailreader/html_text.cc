#include "mailreader/html_text.h"

#include <gumbo.h>

#include <utility>
#include <vector>

#include "core/gotext.h"
#include "mailreader/html_nesting.h"

namespace yolvanex::mailreader {

std::string textFromHTML(std::string_view html) {
  // The tree builder's cost grows with the square of the nesting, so deep
  // nesting is refused before it is parsed.
  if (!HTMLNestingWithin(html)) return std::string(kHTMLNotConverted);
  GumboOptions options = kGumboDefaultOptions;
  // Without a limit every parse error keeps a copy of the open elements.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr || output->document == nullptr) {
    if (output) gumbo_destroy_output(&options, output);
    return std::string(kHTMLNotConverted);
  }
  std::string text;
  // Depth first without recursion: each entry is a node and the index of its
  // next child to visit.
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  auto enter = [&](const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text += node->v.text.text;
        text += ' ';
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        GumboTag tag = node->v.element.tag;
        if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD) return;
        if (tag == GUMBO_TAG_P || tag == GUMBO_TAG_BR || tag == GUMBO_TAG_DIV) text += '\n';
        stack.emplace_back(node, 0);
        return;
      }
      case GUMBO_NODE_DOCUMENT:
        stack.emplace_back(node, 0);
        return;
      default:  // comments
        return;
    }
  };
  enter(output->document);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    if (next >= children.length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[next++]);
    enter(child);
  }
  gumbo_destroy_output(&options, output);
  return std::string(core::TrimSpace(text));
}

}  // namespace yolvanex::mailreader
