#pragma once

// Choosing the Content-Type of a static file: by its extension first, and
// for names without a known one by looking at the first bytes.

#include <string>
#include <string_view>

namespace yolvanex::server {

// The type of a file extension such as ".js" (any case), or an empty text
// when it is not one the panel serves. Text types carry "; charset=utf-8".
std::string_view TypeByExtension(std::string_view ext);

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The type the content's first bytes suggest: HTML, XML, PDF, PostScript, the
// common image, font, archive and WebAssembly signatures, UTF text by its
// byte-order mark; otherwise "text/plain; charset=utf-8" when no byte looks
// binary and "application/octet-stream" when one does.
std::string_view DetectContentType(std::string_view data);

}  // namespace yolvanex::server
