/*
 * Splits a request target into the fields of a Request and reads its body up to a limit.
 * ParseRequestTarget strips scheme and authority first, then cuts at "?", and decodes the path
 * last. ReadBody pulls from whatever Body the request holds until a read gives 0.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

namespace yolvanex::http {

core::Result<size_t> StringBody::Read(std::span<char> buf) {
  // At the end of the data n is 0, which readers take as the end of the body.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

const std::string& Request::PathValue(std::string_view name) const {
  // Static, so the reference returned for a missing name stays valid after the call.
  static const std::string kEmpty;
  auto it = path_values_.find(name);
  return it == path_values_.end() ? kEmpty : it->second;
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  path_values_.insert_or_assign(std::string(name), std::string(value));
}

core::Status ParseRequestTarget(std::string_view target, Request& r) {
  auto invalid = [&](std::string_view why) {
    return core::Fail(core::Error(std::string(why), core::ErrorKind::kInvalid));
  };
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return invalid("net/url: invalid control character in URL");
  }
  r.target.assign(target);
  if (target == "*") {
    r.path = r.raw_path = "*";
    r.raw_query.clear();
    return core::Ok();
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority path.
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return invalid("invalid URI for request");
    }
    rest.remove_prefix(scheme_end + 3);
    // A query may follow the authority directly: "h?x=1" gives host "h", an empty raw_path and the
    // query "x=1".
    size_t path_start = rest.find_first_of("/?");
    r.host.assign(rest.substr(0, path_start));
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  r.raw_query.assign(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1));
  // Decoded after the cut at "?", so an escaped "%3F" stays in the path. On failure target, host
  // and raw_query are already set, so r is not to be used then.
  auto path = PathUnescape(raw_path);
  if (!path) return core::Fail(path.error());
  r.raw_path.assign(raw_path);
  r.path = std::move(*path);
  return core::Ok();
}

core::Result<std::string> ReadBody(const Request& r, size_t limit) {
  auto too_large = [] {
    return core::Fail(core::Error("http: request body too large", core::ErrorKind::kTooLarge));
  };
  // A declared length over the limit is refused unread: a client waiting
  // for "100 Continue" is not invited to send what would be dropped.
  if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > limit) return too_large();
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    // Asks for one byte past the limit to tell a full body from one too long: with limit 5, the
    // first read wants 6.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto n = r.body().Read(std::span<char>(buf, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return too_large();
  }
}

}  // namespace yolvanex::http
