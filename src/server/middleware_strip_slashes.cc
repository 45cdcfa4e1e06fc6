#include "server/middleware.h"

namespace yolvanex::server {
namespace {

// "/a/b//" -> "/a/b"; a path of slashes only becomes "/".
void TrimTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

http::Handler stripSlashesInternal(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.path.size() > 1 && r.path.back() == '/') {
      TrimTrailingSlashes(r.path);
      if (!r.raw_path.empty()) TrimTrailingSlashes(r.raw_path);
      if (!r.target.empty()) {
        // The request URI is rebuilt from the escaped path, as it was sent.
        const size_t query = r.target.find('?');
        std::string uri = r.raw_path.empty() ? r.path : r.raw_path;
        if (query != std::string::npos) uri += r.target.substr(query);
        r.target = std::move(uri);
      }
    }
    next(w, r);
  };
}

}  // namespace yolvanex::server
