// The router's path matching over the daemon's real route table, every
// handler and guard left empty (each answers 501): the first input line is
// the method, the rest the request target as the transport reads it.

#include "server/router.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/routes.h"

namespace {

const yolvanex::http::Handler& RouteTable() {
  static const yolvanex::http::Handler handler = [] {
    yolvanex::server::Router root;
    yolvanex::server::RegisterRoutes(root, yolvanex::server::HandlerBundle{},
                                     yolvanex::server::RouteGuards{});
    return root.Build();
  }();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = yolvanex::http;
  const std::string_view input = yolvanex::fuzz::AsText(data, size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  http::Request r;
  r.method.assign(input.substr(0, newline));
  r.host = "panel.example.com";
  r.proto = "HTTP/1.1";
  if (!http::ParseRequestTarget(input.substr(newline + 1), r)) return 0;
  http::ResponseRecorder w;
  RouteTable()(w, r);
  return 0;
}
