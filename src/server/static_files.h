#pragma once

// Serving the web application's files. The server never redirects: a
// folder is answered with its index.html whether or not the path ends with
// "/", and a folder without one is "not found", never listed.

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

// Files of `tree` by the cleaned URL path ("/" is the tree's root).
http::Handler FileServer(std::shared_ptr<const core::FileSystem> tree);

// FileServer with the request path put into the form it would otherwise
// redirect to: "…/index.html" loses "index.html" and a folder gains a
// trailing "/". The caller's request is left as it came.
http::Handler staticFileServerNoRedirect(std::shared_ptr<const core::FileSystem> tree);

}  // namespace yolvanex::server
