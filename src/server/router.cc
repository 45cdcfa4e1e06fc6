/*
 * Keeps routes in a tree with one path segment per level and serves requests from it. Handle and
 * Route walk a pattern into the tree and hang an endpoint or a sub-router on the last node; Build
 * then has Finish settle the not-found answers and wrap each router's Dispatch in its middleware.
 * At request time Dispatch splits the path, lets Search look for the best match and calls one
 * handler. A sub-router gets the unread rest of the path through the request value under kRestKey.
 */
#include "server/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cassert>
#include <optional>
#include <utility>

namespace yolvanex::server {
namespace {

// Where a sub-router starts reading: the part of the raw path below the
// prefixes matched so far.
constexpr std::string_view kRestKey = "server.route_rest";

struct Endpoint {
  std::string method;  // "*" for every method
  http::Handler handler;
};

using Captures = std::vector<std::pair<std::string, std::string>>;

// Splits "/a/b" into segments with the offset of the slash before each, so
// that the rest of the path can be handed to a sub-router as sent.
struct Segments {
  // Every request is split at each router it passes, and paths are short:
  // their segments fit in place.
  static constexpr size_t kInPlace = 8;
  boost::container::small_vector<std::string_view, kInPlace> parts;
  boost::container::small_vector<size_t, kInPlace> starts;
  std::string_view path;

  // For "/a/b" parts is {"a", "b"} and starts is {0, 2}. An empty path and "/" give no segments,
  // while a trailing slash gives an empty last one, so "/a/" is not "/a". The views point into the
  // text of `p`, which must outlive this object.
  explicit Segments(std::string_view p) : path(p) {
    if (p.empty() || p == "/") return;
    size_t pos = p.front() == '/' ? 1 : 0;
    while (true) {
      const size_t slash = p.find('/', pos);
      starts.push_back(pos == 0 ? 0 : pos - 1);
      parts.push_back(p.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
  }
  std::string_view RestFrom(size_t i) const {
    // Past the last segment the rest is empty, which the sub-router reads as its own "/".
    return i >= parts.size() ? std::string_view() : path.substr(starts[i]);
  }
};

// An exact method wins over "*" wherever they stand in the list; of two equal entries the first
// one serves.
const http::Handler* FindMethod(const std::vector<Endpoint>& eps, std::string_view method) {
  for (const auto& e : eps) {
    if (e.method == method) return &e.handler;
  }
  for (const auto& e : eps) {
    if (e.method == "*") return &e.handler;
  }
  return nullptr;
}

// Both callers come here only after FindMethod found nothing, so "*" is never among the methods
// added.
void AddAllowed(const std::vector<Endpoint>& eps, std::vector<std::string>& allowed) {
  for (const auto& e : eps) {
    if (std::find(allowed.begin(), allowed.end(), e.method) == allowed.end()) {
      allowed.push_back(e.method);
    }
  }
}

void MethodNotAllowed(http::ResponseWriter& w, const std::vector<std::string>& allowed) {
  for (const auto& m : allowed) w.Header().Add("Allow", m);
  w.WriteHeader(405);
}

void DefaultNotFound(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace

struct Node {
  struct Param {
    std::string name;
    // When set, the segment must be exactly this text.
    std::optional<std::string> literal;
    std::unique_ptr<Node> node;
  };

  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::vector<Param> params;  // constrained ones first
  std::vector<Endpoint> endpoints;
  std::vector<Endpoint> catch_all;
  // The sub-router's entry inside the group's middleware; mount_mux is the same router bare, for
  // listing its routes.
  http::Handler mount;
  const Mux* mount_mux = nullptr;

  Node* Static(std::string_view seg) {
    for (auto& [s, n] : statics) {
      if (s == seg) return n.get();
    }
    return statics.emplace_back(std::string(seg), std::make_unique<Node>()).second.get();
  }

  // "{id}" becomes a parameter named id, and "{scope:files-home}" one named scope that matches
  // just files-home. Patterns with the same name and literal share a node; others become siblings
  // that are tried in turn.
  Node* Child(std::string_view seg) {
    if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') return Static(seg);
    const std::string_view inner = seg.substr(1, seg.size() - 2);
    const size_t colon = inner.find(':');
    std::string name(inner.substr(0, colon));
    std::optional<std::string> literal;
    if (colon != std::string_view::npos) literal = std::string(inner.substr(colon + 1));
    for (auto& p : params) {
      if (p.name == name && p.literal == literal) return p.node.get();
    }
    Param p{std::move(name), std::move(literal), std::make_unique<Node>()};
    Node* n = p.node.get();
    // `literal` has been moved from, but a moved-from optional still holds a value, so the test
    // works. Inserting before the first plain parameter keeps the order in which Visit must try
    // them.
    auto at = literal ? std::find_if(params.begin(), params.end(),
                                     [](const Param& q) { return !q.literal; })
                      : params.end();
    params.insert(at, std::move(p));
    return n;
  }
};

struct Mux {
  Node root;
  std::vector<http::Middleware> uses;
  http::Handler not_found;
  http::Handler entry;  // uses around Dispatch, made by Finish
  std::vector<std::shared_ptr<Mux>> children;

  void Finish(const http::Handler& parent_not_found);
  void Dispatch(http::ResponseWriter& w, http::Request& r) const;
};

namespace {

Node* Walk(Node* node, std::string_view pattern) {
  Segments segs(pattern);
  for (auto part : segs.parts) node = node->Child(part);
  return node;
}

// The best match of a path within one router.
struct Search {
  std::string_view method;
  const Segments& segs;

  const http::Handler* route = nullptr;
  Captures route_caps;
  std::vector<std::string> allowed;

  const Node* mount = nullptr;
  size_t mount_depth = 0;
  Captures mount_caps;

  const Node* catch_all = nullptr;
  size_t catch_all_depth = 0;
  Captures catch_all_caps;

  // Captures of the branch being tried, pushed and popped around each step down, so a match has to
  // copy them.
  Captures caps;

  // Static segments first, then constrained parameters, then plain ones;
  // a branch that matches the path without the method backtracks, so a
  // parameter route can still serve a method the static one lacks.
  bool Visit(const Node& node, size_t i) {
    const size_t n = segs.parts.size();
    if (i == n && !node.endpoints.empty()) {
      if (const auto* h = FindMethod(node.endpoints, method)) {
        route = h;
        route_caps = caps;
        return true;
      }
      // Kept for a 405, which counts only if no other branch finds a route.
      AddAllowed(node.endpoints, allowed);
    }
    if (i < n) {
      const std::string_view seg = segs.parts[i];
      for (const auto& [s, child] : node.statics) {
        if (s == seg) {
          if (Visit(*child, i + 1)) return true;
          break;
        }
      }
      for (const auto& p : node.params) {
        if (p.literal ? seg != *p.literal : seg.empty()) continue;
        caps.emplace_back(p.name, std::string(seg));
        const bool found = Visit(*p.node, i + 1);
        caps.pop_back();
        if (found) return true;
      }
    }
    // Reached once nothing below this node has served the request. The deepest mount wins:
    // "/api/auth/x" goes to "/api/auth" and not to "/api". At equal depth the branch tried first
    // stays.
    if (node.mount && (mount == nullptr || i > mount_depth)) {
      mount = &node;
      mount_depth = i;
      mount_caps = caps;
    }
    if (!node.catch_all.empty() && (catch_all == nullptr || i > catch_all_depth)) {
      catch_all = &node;
      catch_all_depth = i;
      catch_all_caps = caps;
    }
    return false;
  }
};

void SetCaptures(http::Request& r, const Captures& caps) {
  for (const auto& [name, value] : caps) r.SetPathValue(name, value);
}

}  // namespace

void Mux::Finish(const http::Handler& parent_not_found) {
  // Settled before the children are finished, since they inherit it.
  if (!not_found) not_found = parent_not_found ? parent_not_found : http::Handler(DefaultNotFound);
  for (auto& child : children) child->Finish(not_found);
  http::Handler h = [this](http::ResponseWriter& w, http::Request& r) { Dispatch(w, r); };
  // Wrapping from the back makes the first middleware the outermost: uses {A, B} become
  // A(B(Dispatch)).
  for (auto it = uses.rbegin(); it != uses.rend(); ++it) h = (*it)(std::move(h));
  entry = std::move(h);
}

void Mux::Dispatch(http::ResponseWriter& w, http::Request& r) const {
  std::string path;
  if (const auto* rest = r.Value<std::string>(kRestKey)) {
    // Copied, because the request value is replaced further down while segs still points into the
    // path.
    path = *rest;
  } else {
    path = r.raw_path.empty() ? r.path : r.raw_path;
  }
  const Segments segs(path);
  Search s{.method = r.method, .segs = segs};
  s.Visit(root, 0);

  // A route beats a mount, so "/api/env" on the root is served before a sub-router at "/api" sees
  // it. A wrong method there gives 405 and does not reach the sub-router either.
  if (s.route != nullptr) {
    SetCaptures(r, s.route_caps);
    (*s.route)(w, r);
    return;
  }
  if (!s.allowed.empty()) {
    MethodNotAllowed(w, s.allowed);
    return;
  }
  if (s.mount != nullptr) {
    // Set before the mount runs, so that the sub-router's middleware can read or rewrite them.
    // With a mount at "/api", the path "/api/domains/5" hands on "/domains/5".
    SetCaptures(r, s.mount_caps);
    r.SetValue(kRestKey, std::string(segs.RestFrom(s.mount_depth)));
    s.mount->mount(w, r);
    return;
  }
  if (s.catch_all != nullptr) {
    if (const auto* h = FindMethod(s.catch_all->catch_all, r.method)) {
      SetCaptures(r, s.catch_all_caps);
      (*h)(w, r);
      return;
    }
    std::vector<std::string> allowed;
    AddAllowed(s.catch_all->catch_all, allowed);
    MethodNotAllowed(w, allowed);
    return;
  }
  not_found(w, r);
}

Router::Router() : mux_(std::make_shared<Mux>()) {}

Router::Router(std::shared_ptr<Mux> mux, std::vector<http::Middleware> inline_mws)
    : mux_(std::move(mux)), inline_(true), inline_mws_(std::move(inline_mws)) {}

void Router::Use(http::Middleware mw) {
  // Group middleware is applied as each route is registered, so earlier routes miss it; router
  // middleware is applied by Finish and wraps them all.
  if (inline_) {
    inline_mws_.push_back(std::move(mw));
  } else {
    mux_->uses.push_back(std::move(mw));
  }
}

http::Handler Router::Wrap(http::Handler h) const {
  for (auto it = inline_mws_.rbegin(); it != inline_mws_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Router::Group(const std::function<void(Router&)>& fn) {
  // Shares the tree but copies the middleware, so what the group adds stays in the group.
  Router group(mux_, inline_mws_);
  fn(group);
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  // Starts without the group's middleware, which wraps the whole mount once instead.
  Router sub;
  fn(sub);
  std::shared_ptr<Mux> sub_mux = sub.mux_;
  mux_->children.push_back(sub_mux);
  Node* node = Walk(&mux_->root, prefix);
  assert(!node->mount && "two sub-routers at one prefix");
  node->mount_mux = sub_mux.get();
  // entry is read at request time, as it stays empty until Finish runs.
  node->mount =
      Wrap([m = sub_mux.get()](http::ResponseWriter& w, http::Request& r) { m->entry(w, r); });
}

void Router::Handle(std::string_view method, std::string_view pattern, http::Handler h) {
  const bool catch_all = pattern == "*" || pattern.ends_with("/*");
  if (catch_all) pattern.remove_suffix(1);
  Node* node = Walk(&mux_->root, pattern);
  auto& eps = catch_all ? node->catch_all : node->endpoints;
  eps.push_back(Endpoint{std::string(method), Wrap(std::move(h))});
}

namespace {

// A sub-router goes on with the prefix of its mount, so its "/" route is listed as the prefix
// itself.
void CollectRoutes(const Node& node, const std::string& prefix, std::vector<std::string>& out) {
  const std::string here = prefix.empty() ? "/" : prefix;
  for (const auto& e : node.endpoints) out.push_back(e.method + " " + here);
  for (const auto& e : node.catch_all) out.push_back(e.method + " " + prefix + "/*");
  if (node.mount_mux != nullptr) CollectRoutes(node.mount_mux->root, prefix, out);
  for (const auto& [s, child] : node.statics) CollectRoutes(*child, prefix + "/" + s, out);
  for (const auto& p : node.params) {
    const std::string seg = p.literal ? "{" + p.name + ":" + *p.literal + "}" : "{" + p.name + "}";
    CollectRoutes(*p.node, prefix + "/" + seg, out);
  }
}

}  // namespace

std::vector<std::string> Router::Routes() const {
  std::vector<std::string> out;
  CollectRoutes(mux_->root, "", out);
  return out;
}

// On a Group this sets the answer of the whole router, as both share one mux.
void Router::NotFound(http::Handler h) { mux_->not_found = std::move(h); }

http::Handler Router::Build() {
  mux_->Finish(nullptr);
  // Holds the tree, so the Router itself may go away after Build.
  return [mux = mux_](http::ResponseWriter& w, http::Request& r) { mux->entry(w, r); };
}

}  // namespace yolvanex::server
