#pragma once

// An HTTP request as a handler sees it, whatever the transport (HTTP/1.1,
// HTTP/2 or the in-memory recorder of tests).

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "http/header.h"
#include "http/query.h"

namespace yolvanex::http {

// A blocking stream of the request body. Read blocks until at least one byte
// is there, the body ends (0) or the connection fails.
class Body {
 public:
  virtual ~Body() = default;
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
};

// A body held in memory (tests, and requests without a body).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data = {}) : data_(std::move(data)) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Request {
  std::string method;     // "GET"
  std::string target;     // the request target as sent: "/a%2Fb?x=1"
  std::string path;       // the path, percent-decoded: "/a/b"
  std::string raw_path;   // the path as sent, before decoding: "/a%2Fb"
  std::string raw_query;  // after "?", without it: "x=1"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;         // the Host header, or the authority of the target
  std::string remote_addr;  // the peer as "ip:port" ("[::1]:5000" for IPv6)
  bool tls = false;
  // Declared body length; -1 when unknown (chunked), 0 when there is none.
  int64_t content_length = 0;

  Body& body() const { return *body_; }
  void set_body(std::unique_ptr<Body> body) { body_ = std::move(body); }

  // Cancelled when the client goes away or the handler returns.
  const core::Context& context() const { return context_; }
  void set_context(core::Context ctx) { context_ = std::move(ctx); }

  // The raw query parsed; undecodable pairs are dropped.
  Values Query() const { return ParseQuery(raw_query); }

  // Route parameters, filled by the router.
  const std::string& PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // Per-request values that layers above fill (claims, logger). Get returns
  // nullptr when the key is absent or holds another type.
  template <typename T>
  const T* Value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <typename T>
  T* MutableValue(std::string_view key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  void SetValue(std::string_view key, std::any value) {
    values_.insert_or_assign(std::string(key), std::move(value));
  }

 private:
  std::unique_ptr<Body> body_ = std::make_unique<StringBody>();
  core::Context context_ = core::Context::Background();
  std::map<std::string, std::string, std::less<>> path_values_;
  std::map<std::string, std::any, std::less<>> values_;
};

// Fills method-independent target fields (path, raw_path, raw_query and, for
// an absolute target, host) from a request target. Refuses what is no valid
// origin-form, absolute-form or "*" target.
core::Status ParseRequestTarget(std::string_view target, Request& r);

// Reads the whole body, refusing one longer than `limit` bytes with "http:
// request body too large" (kind kTooLarge). At most limit+1 bytes are read,
// none when the declared Content-Length is already over the limit.
core::Result<std::string> ReadBody(const Request& r, size_t limit);

}  // namespace yolvanex::http
