#pragma once

#include <string>
#include <string_view>

namespace yolvanex::mailreader {

// The readable text of an HTML document: the text of every node but those of
// script, style and head, one blank after each, a line feed before each p,
// br and div; trimmed at both ends.
//
// The text is read by one pass of an HTML5 tokenizer that keeps no tree:
// what a sender writes can make a tree builder's work grow with the product
// of two of its dimensions (open formatting elements re-created at every
// paragraph, say), while this pass takes time linear in the text and memory
// of a small multiple of it, whatever the text holds. Where the order of a
// tree and of the tokens differ (text that a table moves in front of itself)
// the tokens' order is kept.
std::string textFromHTML(std::string_view html);

}  // namespace yolvanex::mailreader
