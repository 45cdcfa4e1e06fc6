#pragma once

// A bound on how deep an HTML5 tree builder nests the elements of a text,
// found without building the tree. Mail may carry HTML that nests elements by
// the ten thousand, and a tree builder's cost grows with the square of that
// depth; the reader checks this first and refuses such text.
//
// The scan follows the tree builder's rules closely enough never to see less
// nesting than there is: comments, attribute values and the raw text of
// script, style, textarea and title are skipped as the builder skips them;
// void elements are not counted; elements whose end tags may be left out (p,
// li, dd, dt, option, td, th, tr, ...) close as the builder closes them; and
// an end tag closes only what the builder would close (a stray one closes
// nothing).

#include <cstddef>
#include <string_view>

namespace yolvanex::mailreader {

inline constexpr size_t kMaxHTMLNesting = 1000;

// True when no element of `html` would be nested deeper than `limit`.
bool HTMLNestingWithin(std::string_view html, size_t limit = kMaxHTMLNesting);

}  // namespace yolvanex::mailreader
