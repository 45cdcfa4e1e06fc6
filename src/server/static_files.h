#pragma once

// Serving the web application's files. A folder without index.html is
// "not found", never listed.

#include <memory>

#include "core/fs.h"
#include "http/handler.h"

namespace yolvanex::server {

// Answers with one opened file: Content-Type by the name's extension (by
// the first bytes when the extension says nothing), Last-Modified when the
// file has a time, conditional requests, a single byte range, and the body
// unless the method is HEAD. A request for several ranges gets the whole
// file, as a server may choose.
void ServeContent(http::ResponseWriter& w, const http::Request& r, const core::File& file,
                  const core::FileInfo& info);

// Files of `tree` by the cleaned URL path ("/" is the tree's root); a
// folder is answered with its index.html, whether or not the path ends with
// "/", and "/index.html" is the root page: no redirect is ever sent.
http::Handler staticFileServerNoRedirect(std::shared_ptr<const core::FileSystem> tree);

}  // namespace yolvanex::server
