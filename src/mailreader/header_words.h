#pragma once

#include <string>
#include <string_view>

namespace yolvanex::mailreader {

// Decodes the RFC 2047 encoded words (B and Q) of a header value into UTF-8.
// UTF-8, US-ASCII (bytes above 0x7F become U+FFFD) and ISO-8859-1 are built
// in; any other charset is found by its WHATWG label. The blanks between two
// encoded words go; a word that does not decode stays as written; a charset
// that is not known leaves the whole value unchanged.
std::string decodeMailHeader(std::string_view value);

}  // namespace yolvanex::mailreader
