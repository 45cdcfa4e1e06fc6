/*
 * Drives a finished router with requests and reads from the X-Trace header which guards and
 * handler ran, and in what order. SetUp builds a table with nested sub-routers, groups and a
 * catch-all; Serve sends one request through it into a fresh recorder. The table tests compare
 * traces, the 405 status and the Allow lines, and the last test builds a small router of its own
 * for the default not-found answer.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/recorder.h"

namespace yolvanex::server {
namespace {

// Each handler and guard writes its name into X-Trace, so one header shows
// the whole way a request took.
http::Handler Named(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) {
    // Adds to what the guards have written. The parameters come in this fixed order and empty ones
    // are left out, as in "get id=5".
    std::string trace = w.Header().Get("X-Trace") + name;
    for (const char* p : {"id", "mid", "key", "scope", "action"}) {
      if (!r.PathValue(p).empty()) trace += std::string(" ") + p + "=" + r.PathValue(p);
    }
    w.Header().Set("X-Trace", trace);
    w.WriteHeader(200);
  };
}

http::Middleware Guard(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::ResponseWriter& w, http::Request& r) {
      // Written before `next` runs, so the mark stays even when the router inside answers 405 or
      // not found.
      w.Header().Set("X-Trace", w.Header().Get("X-Trace") + name + ">");
      next(w, r);
    };
  };
}

// Rewrites {id} the way the website guard turns a name into a number.
http::Middleware RewriteID() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      if (r.PathValue("id") == "example.com") r.SetPathValue("id", "7");
      next(w, r);
    };
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // The Router ends with this function; handler_ keeps the tree alive for the test.
  void SetUp() override {
    Router root;
    root.Get("/healthz", Named("health"));
    root.Route("/api/auth", [](Router& r) {
      r.Post("/login", Named("login"));
      r.Group([](Router& g) {
        g.Use(Guard("session"));
        g.Get("/me", Named("me"));
      });
    });
    // Lies below "/api" but is registered on the root, whose routes go before its mounts.
    root.Get("/api/env", Named("env"));
    root.Route("/api", [](Router& api) {
      api.Group([](Router& g) {
        g.Use(Guard("session"));
        g.Route("/domains", [](Router& d) {
          d.Get("/", Named("list"));
          d.Post("/", Named("create"));
          d.Route("/{id}", [](Router& site) {
            site.Use(Guard("website"));
            // The parent router sets {id} before it enters this one, so there is a value to
            // rewrite here.
            site.Use(RewriteID());
            site.Get("/", Named("get"));
            site.Get("/files/{action}", Named("files"));
            // The literal keeps "/files-homes/list" out, which then meets no route.
            site.Get("/{scope:files-home}/{action}", Named("files"));
            site.Group([](Router& a) {
              a.Use(Guard("admin"));
              a.Get("/reverse-proxy", Named("proxy"));
            });
          });
        });
        g.Route("/system", [](Router& s) {
          s.Use(Guard("admin"));
          // This route and the next overlap on "/settings/server-role": POST takes the static one,
          // while PUT falls back here with key=server-role.
          s.Put("/settings/{key}", Named("update-setting"));
          s.Post("/settings/server-role", Named("server-role"));
        });
      });
    });
    root.Handle("*", "/ws", Named("ws"));
    root.Get("/api", Named("api"));
    root.NotFound(Named("not-found"));
    root.Get("/*", Named("static"));
    handler_ = root.Build();
  }

  http::ResponseRecorder Serve(std::string_view method, std::string_view target) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, target);
    handler_(w, r);
    return w;
  }

  http::Handler handler_;
};

TEST_F(RouterTest, ReachesHandlerThroughTheGuardsOfItsGroups) {
  struct Case {
    std::string method, target, trace;
  };
  // For "/api/unknown" no mount of the session group matches, so its guard leaves no mark, while
  // "/api/system/nothing" enters the "/system" mount and meets both session and admin.
  const std::vector<Case> cases = {
      {"GET", "/healthz", "health"},
      {"POST", "/api/auth/login", "login"},
      {"GET", "/api/auth/me", "session>me"},
      {"GET", "/api/env", "env"},
      {"GET", "/api", "api"},
      {"GET", "/api/domains", "session>list"},
      {"POST", "/api/domains", "session>create"},
      {"GET", "/api/domains/5", "session>website>get id=5"},
      // The guard rewrites the parameter before the handler reads it.
      {"GET", "/api/domains/example.com", "session>website>get id=7"},
      {"GET", "/api/domains/5/reverse-proxy", "session>website>admin>proxy id=5"},
      {"GET", "/api/domains/5/files/list", "session>website>files id=5 action=list"},
      {"GET", "/api/domains/5/files-home/list",
       "session>website>files id=5 scope=files-home action=list"},
      // A static segment without the method falls back to the parameter.
      {"PUT", "/api/system/settings/server-role", "session>admin>update-setting key=server-role"},
      {"POST", "/api/system/settings/server-role", "session>admin>server-role"},
      {"PATCH", "/ws", "ws"},
      {"GET", "/dashboard", "static"},
      {"GET", "/ws/extra", "static"},
      // Unknown paths meet the guards of the deepest group that owns them.
      {"GET", "/api/domains/5/unknown", "session>website>not-found id=5"},
      {"GET", "/api/domains/7/files-homes/list", "session>website>not-found id=7"},
      {"GET", "/api/system/nothing", "session>admin>not-found"},
      {"GET", "/api/unknown", "not-found"},
      {"GET", "/api/auth/unknown", "not-found"},
      // Raw path: an encoded slash stays inside its segment, dot segments
      // are not resolved.
      {"GET", "/api/domains/5/files/a%2Fb", "session>website>files id=5 action=a%2Fb"},
      {"GET", "/api/domains/5/../7", "session>website>not-found id=5"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.result_header().Get("X-Trace"), c.trace) << c.method << " " << c.target;
  }
}

// DELETE on "/api/system/settings/server-role" meets two nodes, the static one with POST and {key}
// with PUT, and the answer names both methods.
TEST_F(RouterTest, OtherMethodsGet405WithOneAllowLineEach) {
  struct Case {
    std::string method, target;
    std::vector<std::string> allow;
    std::string trace;
  };
  // POST on "/api/env" is refused by the root, hence the empty trace; PATCH on "/api/domains" is
  // refused inside the session guard.
  const std::vector<Case> cases = {
      {"PATCH", "/api/domains", {"GET", "POST"}, "session>"},
      {"POST", "/api/env", {"GET"}, ""},
      {"POST", "/healthz", {"GET"}, ""},
      {"POST", "/dashboard", {"GET"}, ""},
      {"DELETE", "/api/system/settings/server-role", {"POST", "PUT"}, "session>admin>"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.code(), 405) << c.method << " " << c.target;
    auto allow = w.result_header().Values("Allow");
    // Sorted so that the test checks the set of methods and not the order of the lines.
    std::sort(allow.begin(), allow.end());
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.result_header().Get("X-Trace"), c.trace) << c.method << " " << c.target;
  }
}

// With no catch-all and no NotFound handler, "/b" falls through to the built-in answer.
TEST(RouterDefaults, PlainNotFoundWithoutHandler) {
  Router root;
  root.Get("/a", Named("a"));
  auto h = root.Build();
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/b");
  h(w, r);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

}  // namespace
}  // namespace yolvanex::server
