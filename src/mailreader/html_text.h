#pragma once

#include <string>
#include <string_view>

namespace yolvanex::mailreader {

inline constexpr std::string_view kHTMLNotConverted =
    "HTML message could not be converted to text.";

// The readable text of an HTML document: the text of every node but those of
// script, style and head, one blank after each, a line feed before each p,
// br and div; trimmed at both ends. HTML nested too deeply to be parsed
// safely, or that cannot be parsed, gives kHTMLNotConverted.
std::string textFromHTML(std::string_view html);

}  // namespace yolvanex::mailreader
