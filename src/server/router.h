#pragma once

// The daemon's request router: nested groups whose middleware wraps every
// path under their prefix (also the ones no route serves), `{name}` segments,
// the one constrained segment `{name:literal}`, static segments before
// parameters with fallback, and 405 answers that name the allowed methods.
//
// Routing reads the raw path (as sent, not cleaned or decoded), so an
// encoded "/" inside a segment never splits it and "/a/../b" reaches no
// route it does not spell. Parameters are the raw segments; guards may
// rewrite them on the request before the handler reads them.
//
// Routers are built once at start-up and only read afterwards, so any
// number of requests may run through one at a time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace yolvanex::server {

struct Mux;

class Router {
 public:
  Router();

  // Middleware that wraps everything this router dispatches. On a router
  // made by Route it also wraps the unknown paths under the prefix; on a
  // Group it wraps the routes and sub-routers registered in the group after
  // it. Attach middleware before the routes.
  void Use(http::Middleware mw);

  // Routes that share middleware without a prefix of their own.
  void Group(const std::function<void(Router&)>& fn);

  // A sub-router at `prefix` ("/domains", "/mailbox/{mid}"): every path
  // under the prefix belongs to it, answered or not.
  void Route(std::string_view prefix, const std::function<void(Router&)>& fn);

  // `method` "*" serves every method. The pattern "/" is the router's own
  // path; a last segment "*" matches the rest of the path, whatever it is.
  void Handle(std::string_view method, std::string_view pattern, http::Handler h);
  void Get(std::string_view pattern, http::Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, http::Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, http::Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, http::Handler h) {
    Handle("DELETE", pattern, std::move(h));
  }

  // The answer when no route serves a path. Sub-routers without one use
  // their parent's; the default is a plain 404.
  void NotFound(http::Handler h);

  // The finished handler. The router must not be changed afterwards.
  http::Handler Build();

  // Every route as "METHOD /full/pattern", sub-routers included, in tree
  // order (a check that the table holds what it should and nothing else).
  std::vector<std::string> Routes() const;

 private:
  Router(std::shared_ptr<Mux> mux, std::vector<http::Middleware> inline_mws);

  http::Handler Wrap(http::Handler h) const;

  std::shared_ptr<Mux> mux_;
  // Set on a Group: its middleware applies to what it registers.
  bool inline_ = false;
  std::vector<http::Middleware> inline_mws_;
};

}  // namespace yolvanex::server
