// The daemon's handler as start-up builds it: the real authenticator's
// guards, the chain, the table, the not-found answers and the application's
// files, driven through one handler.

#include "server/new_router.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/auth.h"
#include "http/recorder.h"
#include "log/test_support.h"
#include "server/build_hash.h"
#include "ui/spa.h"
#include "ui/test_fixture.h"

namespace yolvanex::server {
namespace {

using log::testing::ScopedEnv;

// The order of the members matters. The environment is set before `handler_` is built, and `auth_`
// and `bundle_` come before it because NewRouter takes both by reference. Destruction runs
// backwards, so the handler goes before the authenticator it refers to.
class NewRouterTest : public ::testing::Test {
 protected:
  http::ResponseRecorder Serve(std::string_view method, std::string_view target) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, target);
    handler_(w, r);
    return w;
  }

  ScopedEnv no_override_{"YOLVANEX_SPA_OVERRIDE_DIR", std::nullopt};
  ScopedEnv shown_{"YOLVANEX_NO_TECH_BANNER", "0"};
  ScopedEnv native_{"YOLVANEX_PANEL_NEIGHBOUR", "NATIVE"};
  // No session store: the real verifier refuses every signed-in route.
  std::unique_ptr<auth::Auth> auth_ = auth::NewAuth("router-test-secret");
  HandlerBundle bundle_;
  http::Handler handler_ =
      NewRouter(*auth_, bundle_, /*hub=*/nullptr, ui::SPAFrom(ui::FixtureFiles()));
};

TEST_F(NewRouterTest, ServesTheTableAndTheApplicationBehindTheChain) {
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  };
  const std::string not_found = R"({"success":false,"error":"not found"})";
  // Bodies are compared byte for byte: this one ends in a newline, the not-found body does not.
  const std::string no_store = R"({"success":false,"error":"session store unavailable"})"
                               "\n";
  // "/ws" answers 503 and not the 501 of a missing hub, because the session guards run before the
  // endpoint. "/ws/extra" is no route and not an API path, so it gets the application's index
  // page, while "/api/nope" gets the JSON 404. "/websites/42/dns" is served from the page stored
  // under "placeholder".
  const Case cases[] = {
      {"GET", "/healthz", 200,
       R"({"success":true,"data":{"app":"yolvanex","ok":true,"startup":"ok"}})"
       "\n"},
      {"GET", "/api/nope", 404, not_found},
      {"GET", "/ws/extra", 200, ui::ReadFixtureFile("index.html")},
      {"GET", "/api/domains", 503, no_store},
      {"GET", "/ws", 503, no_store},
      {"POST", "/api/env", 405, ""},
      {"GET", "/websites/42/dns", 200, ui::ReadFixtureFile("websites/placeholder/dns/index.html")},
      {"GET", "/no/such/page", 200, ui::ReadFixtureFile("index.html")},
      {"GET", "/_next/", 200, ui::ReadFixtureFile("index.html")},
  };
  for (const Case& c : cases) {
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.code(), c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    // Every answer names the build it comes from.
    EXPECT_EQ(w.result_header().Get("X-YOL-Build-Hash"), BuildHash()) << c.target;
  }
  // The loop would also pass if both sides were empty, so the length is checked separately.
  EXPECT_EQ(BuildHash().size(), 12u);
  EXPECT_EQ(Serve("POST", "/api/env").result_header().Values("Allow"),
            std::vector<std::string>{"GET"});
}

}  // namespace
}  // namespace yolvanex::server
