/*
 * Runs requests through the middleware chain with a small fake router at its centre and checks
 * three sides of the result: the answer the client gets, the request the router sees and the
 * records the log keeps. Serve sends a request and hands back the recorder, while Route leaves its
 * observations in the fixture's fields, so a test reads those fields after the call they belong
 * to. The environment is read while requests are served, which lets a test change a variable
 * between two calls on the same chain.
 */
#include "server/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "http/recorder.h"
#include "log/test_log.h"
#include "log/test_support.h"
#include "server/chain.h"

namespace yolvanex::server {
namespace {

using log::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Must stay longer than 10 characters, because the "/page" route sends it in two parts cut at that
// point.
constexpr std::string_view kPage =
    "<!doctype html><html><body>"
    "panel panel panel panel panel"
    "</body></html>";

// Unpacks a whole compressed body, emptying the 4096-byte buffer into `out` on every round. A
// stream that was cut short makes inflate run out of input and return Z_BUF_ERROR, so the check
// for Z_STREAM_END also proves that the compressing writer ended its stream.
std::string Inflate(std::string_view compressed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 32), Z_OK);  // gzip or zlib wrapper
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// A writer that can give its connection away, as the real transport can.
class HijackableRecorder : public http::ResponseRecorder {
 public:
  core::Result<http::HijackedPtr> Hijack() override {
    hijacked = true;
    // An empty pointer still makes a successful result, and success is what Route looks at.
    return http::HijackedPtr();
  }
  bool hijacked = false;
};

// The chain around a small stand-in for the router.
class ChainTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so `store_` exists and the environment is set
  // when the chain is built. The lambda holds `this`, which ties the chain to the life of the
  // fixture.
  ChainTest() {
    chain_ = WithMiddlewareChain([this](http::ResponseWriter& w, http::Request& r) { Route(w, r); },
                                 ChainOptions{.logger = log::testing::CapturingLogger(store_),
                                              .build_hash = "0123456789ab"});
  }

  // Notes the request before doing anything else, so `routed_path_` is set even when the path goes
  // on to throw. A path without a branch of its own gets JSON with 201, or 200 for "/healthz"; a
  // 201 in a test therefore shows that the request came through to the router.
  void Route(http::ResponseWriter& w, http::Request& r) {
    routed_path_ = r.path;
    routed_method_ = r.method;
    routed_query_ = r.raw_query;
    routed_target_ = r.target;
    if (!r.header.Get("X-Test-Signed-In").empty()) {
      w.Header().Set("Cache-Control", "no-store");  // as the session verifier does
    }
    if (r.path == "/boom") throw std::runtime_error("boom");
    if (r.path == "/boom-late") {
      w.WriteHeader(202);
      (void)w.Write("partial");
      // Not a std::exception, so there is no message for the crash record to take.
      throw 42;
    }
    if (r.path == "/ws") {
      hijack_ok_ = w.Hijack().has_value();
      return;
    }
    if (r.path == "/logo.png") {
      w.Header().Set("Content-Type", "image/png");
      w.Header().Set("Content-Length", std::to_string(kPage.size()));
      (void)w.Write(kPage);
      return;
    }
    if (r.path == "/page") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      // The length of the plain page, which is wrong once the body is compressed and must then be
      // gone. The flush between the two writes puts a sync flush in the middle of the compressed
      // stream.
      w.Header().Set("Content-Length", std::to_string(kPage.size()));
      (void)w.Write(kPage.substr(0, 10));
      (void)w.Flush();
      (void)w.Write(kPage.substr(10));
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(r.path == "/healthz" ? 200 : 201);
    (void)w.Write(R"({"ok":true,"padding":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
  }

  // Sends one request through the chain into a fresh recorder. `routed_path_` is cleared first, so
  // if it is still empty afterwards, a middleware answered by itself. The other `routed_` fields
  // are not cleared and keep the values of the last request that reached Route.
  http::ResponseRecorder Serve(
      std::string_view method, std::string_view target,
      std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
    http::Request r = http::NewRequest(method, target);
    for (const auto& [name, value] : headers) r.header.Set(name, value);
    http::ResponseRecorder w;
    routed_path_.reset();
    chain_(w, r);
    last_method_after_ = r.method;
    return w;
  }

  // Fixed values for both variables keep the machine's own environment out of the results; a test
  // that needs another value sets it with a further ScopedEnv.
  ScopedEnv no_tech_{"YOLVANEX_NO_TECH_BANNER", "0"};
  ScopedEnv neighbour_{"YOLVANEX_PANEL_NEIGHBOUR", "NATIVE"};
  std::shared_ptr<log::testing::RecordStore> store_ = std::make_shared<log::testing::RecordStore>();
  http::Handler chain_;
  std::optional<std::string> routed_path_;
  std::string routed_method_, routed_query_, routed_target_, last_method_after_;
  bool hijack_ok_ = false;
};

// The GET answer is the yardstick for the HEAD answer: same status, but no body. The two method
// fields are read after the second call and so describe the HEAD request, which is a GET inside
// the chain and a HEAD again once it returns.
TEST_F(ChainTest, HeadIsServedByGetWithoutBody) {
  const auto get = Serve("GET", "/healthz");
  const auto head = Serve("HEAD", "/healthz");
  EXPECT_EQ(routed_method_, "GET");
  EXPECT_EQ(last_method_after_, "HEAD");
  EXPECT_EQ(head.code(), get.code());
  EXPECT_EQ(head.result_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(head.result_header().Get("X-YOL-Build-Hash"), "0123456789ab");
  EXPECT_THAT(get.body(), Not(IsEmpty()));
  EXPECT_THAT(head.body(), IsEmpty());
}

TEST_F(ChainTest, CrossOriginApiRequestsAreRefusedFirst) {
  const auto refused = Serve("POST", "/api/domains", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.body(), "{\"success\":false,\"error\":\"cross-origin API access denied\"}\n");
  EXPECT_EQ(refused.result_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.result_header().Get("Cache-Control"), "no-store");
  // The router was never reached, so a refused POST can have changed nothing there.
  EXPECT_FALSE(routed_path_);
  EXPECT_EQ(refused.result_header().Get("X-Content-Type-Options"), "");  // before step 3

  const auto same_site = Serve("POST", "/api/domains", {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(same_site.code(), 201);
  // This origin counts as the request's own, unlike the one refused above.
  EXPECT_EQ(Serve("POST", "/api/domains", {{"Origin", "http://example.com"}}).code(), 201);
  EXPECT_EQ(Serve("POST", "/api/domains", {{"Sec-Fetch-Site", "cross-site"}}).code(), 403);
  // "/api" itself and other paths are not the guard's.
  EXPECT_EQ(Serve("GET", "/api", {{"Origin", "https://evil.example"}}).code(), 201);
  // Shares only "/api" with the guarded prefix; the guard also wants the slash.
  EXPECT_EQ(Serve("GET", "/apix/y", {{"Origin", "https://evil.example"}}).code(), 201);
}

TEST_F(ChainTest, CacheHeadersFollowThePagePathRule) {
  constexpr std::string_view kNoCache = "no-store, no-cache, must-revalidate, max-age=0";
  constexpr std::string_view kEpoch = "Thu, 01 Jan 1970 00:00:00 GMT";
  struct Case {
    const char* target;
    bool signed_in;
    std::string_view cache_control, pragma, expires;
  };
  const Case cases[] = {
      {"/api/env", false, kNoCache, "no-cache", kEpoch},
      {"/api/domains", true, "no-store", "no-cache", kEpoch},
      {"/api/domains/example.com", true, "no-store", "", ""},
      {"/_next/x.js", false, "", "", ""},
      {"/version.json", false, "", "", ""},
      {"/login-proof-worker.js", false, kNoCache, "no-cache", kEpoch},
      {"/Dashboard", false, kNoCache, "no-cache", kEpoch},
      {"/index.html", false, kNoCache, "no-cache", kEpoch},
      {"/", false, kNoCache, "no-cache", kEpoch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto w =
        c.signed_in ? Serve("GET", c.target, {{"X-Test-Signed-In", "1"}}) : Serve("GET", c.target);
    const http::Header& h = w.result_header();
    EXPECT_EQ(h.Get("Cache-Control"), c.cache_control);
    EXPECT_EQ(h.Get("Pragma"), c.pragma);
    EXPECT_EQ(h.Get("Expires"), c.expires);
  }
}

TEST_F(ChainTest, SecurityHeadersAndRequestIdFollowTheTechnicalDetailsSwitch) {
  const auto first = Serve("GET", "/healthz");
  const http::Header& h = first.result_header();
  EXPECT_EQ(h.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(h.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=3600; includeSubDomains");
  EXPECT_EQ(h.Get("X-YOL-Build-When"), "2026-10-09");
  // The counter belongs to the process and earlier tests may have moved it, so only distances from
  // this first id are checked. The second request gets id + 1, the hidden one uses up id + 2, and
  // the last one shows id + 3.
  const uint64_t id = std::stoull(h.Get("X-Request-ID"));
  EXPECT_EQ(Serve("GET", "/healthz").result_header().Get("X-Request-ID"), std::to_string(id + 1));
  EXPECT_EQ(store_->Named("http.request.end").back().attrs.at("request_id"),
            std::to_string(id + 1));

  // Takes effect on the chain already built. The id then disappears from the answer and from the
  // log record alike.
  ScopedEnv hidden("YOLVANEX_NO_TECH_BANNER", "1");
  const auto quiet = Serve("GET", "/healthz");
  EXPECT_EQ(quiet.result_header().Get("Strict-Transport-Security"),
            "max-age=63072000; includeSubDomains; preload");
  EXPECT_FALSE(quiet.result_header().Has("X-Request-ID"));
  EXPECT_EQ(store_->Named("http.request.end").back().attrs.at("request_id"), "");
  // The counter still counts while the header is hidden.
  ScopedEnv shown("YOLVANEX_NO_TECH_BANNER", "0");
  EXPECT_EQ(Serve("GET", "/healthz").result_header().Get("X-Request-ID"), std::to_string(id + 3));
}

// Calls securityHeaders directly, because the fixture's chain is built with a hash. The build date
// must go as well, since it is sent only together with the hash.
TEST(SecurityHeaders, NoBuildHashHeadersWithoutAHash) {
  http::ResponseRecorder w;
  http::Request r = http::NewRequest("GET", "/");
  securityHeaders([](auto&, auto&) {}, "")(w, r);
  EXPECT_FALSE(w.Header().Has("X-YOL-Build-Hash"));
  EXPECT_FALSE(w.Header().Has("X-YOL-Build-When"));
}

TEST_F(ChainTest, CrashIsAnswered500AndLogged) {
  const auto w = Serve("GET", "/boom");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), R"({"success":false,"error":"internal server error"})");
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");

  const auto panics = store_->Named("http.panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, log::Level::kError);
  EXPECT_EQ(panics[0].attrs.at("error"), "boom");
  EXPECT_EQ(panics[0].attrs.at("method"), "GET");
  EXPECT_EQ(panics[0].attrs.at("path"), "/boom");
  EXPECT_EQ(panics[0].attrs.at("remote_ip"), "192.0.2.1");
  // Only the mark of the first frame is checked, as the frames themselves differ from build to
  // build.
  EXPECT_THAT(panics[0].attrs.at("stack"), HasSubstr("#0 "));

  // The request's closing record must show the 500 that recoverer wrote, at error level, in
  // addition to the crash record.
  const auto end = store_->Named("http.request.end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].attrs.at("status"), "500");
  EXPECT_EQ(end[0].level, log::Level::kError);

  // The chain serves on.
  EXPECT_EQ(Serve("GET", "/healthz").code(), 200);
}

// The client and the closing record both see 202, so the http.panic record is what tells of a
// crash this late. As the thrown value is an int without a message, its type name has to appear
// there.
TEST_F(ChainTest, CrashAfterPartOfTheAnswerKeepsItsStatus) {
  const auto w = Serve("GET", "/boom-late");
  EXPECT_EQ(w.code(), 202);
  EXPECT_EQ(w.body(), R"(partial{"success":false,"error":"internal server error"})");
  EXPECT_THAT(store_->Named("http.panic").at(0).attrs.at("error"), HasSubstr("int"));
  EXPECT_EQ(store_->Named("http.request.end").at(0).attrs.at("status"), "202");
}

// In the first case the path loses three slashes and the target is put together again from the
// path and everything from the "?" on, giving "/api/domains?x=1". "///" shrinks to "/" and no
// further, and "/" alone is left as it is.
TEST_F(ChainTest, TrailingSlashesAreStrippedBeforeRouting) {
  Serve("GET", "/api/domains///?x=1");
  EXPECT_EQ(routed_path_, "/api/domains");
  EXPECT_EQ(routed_query_, "x=1");
  EXPECT_EQ(routed_target_, "/api/domains?x=1");
  Serve("GET", "/a/b//");
  EXPECT_EQ(routed_path_, "/a/b");
  EXPECT_EQ(routed_target_, "/a/b");
  Serve("GET", "///");
  EXPECT_EQ(routed_path_, "/");
  Serve("GET", "/");
  EXPECT_EQ(routed_path_, "/");
}

TEST_F(ChainTest, BesideAnotherPanelTheApiIsReadOnly) {
  ScopedEnv cpanel("YOLVANEX_PANEL_NEIGHBOUR", "CPANEL");
  struct Case {
    const char* method;
    const char* target;
    bool passes;
  };
  // The refused GET rows would pass as plain reads; their paths are what stops them.
  // "/api/domains/5/mailboxes" passes because it only lists mailboxes by path: it neither starts
  // with "/api/mailbox/" nor holds "/messages" or ends in "/message".
  const Case cases[] = {
      {"GET", "/api/domains", true},
      {"POST", "/api/auth/login", true},
      {"GET", "/api/domains/5/mailboxes", true},
      {"OPTIONS", "/api/databases", true},
      {"HEAD", "/api/domains", true},
      {"POST", "/dashboard", true},  // not an API path
      {"POST", "/api/domains", false},
      {"POST", "/api/domains/", false},  // checked after stripping
      {"GET", "/api/files/list", false},
      {"GET", "/api/mailbox/3/session", false},
      {"GET", "/api/domains/5/files/list", false},
      {"GET", "/api/domains/5/files-home/list", false},
      {"GET", "/api/domains/5/mailboxes/9/message", false},
      {"GET", "/api/domains/5/mailboxes/9/messages", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto w = Serve(c.method, c.target);
    // Whether Route ran is the real test here, whatever status came back.
    EXPECT_EQ(routed_path_.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(w.code(), 409);
      EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
      EXPECT_EQ(
          w.body(),
          R"({"success":false,"error":"Read-only coexistence: the existing panel still owns host services. Native changes and component installation are blocked."})");
    }
  }
  // The guard compares with "NATIVE" in capitals, so this holds only while PanelNeighbour evens
  // out the case of the variable.
  ScopedEnv native("YOLVANEX_PANEL_NEIGHBOUR", "native");
  Serve("POST", "/api/files/upload");
  EXPECT_TRUE(routed_path_);
}

TEST_F(ChainTest, TextAnswersAreCompressedAsTheClientAccepts) {
  struct Case {
    const char* target;
    const char* accept;
    std::string_view encoding;
  };
  // "GZIP;q=0.5" is accepted for its non-zero digit, whatever the case of the name. "gzip;q=0,
  // deflate" refuses gzip and falls through to deflate. "br" is not offered, and "image/png" is
  // not a compressible type, so those answers go out unchanged.
  const Case cases[] = {
      {"/healthz", "gzip, deflate, br", "gzip"},
      {"/healthz", "deflate", "deflate"},
      {"/healthz", "GZIP;q=0.5", "gzip"},
      {"/healthz", "gzip;q=0, deflate", "deflate"},
      {"/healthz", "br", ""},
      {"/healthz", "", ""},
      {"/page", "gzip", "gzip"},
      {"/logo.png", "gzip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.accept);
    // The same path without Accept-Encoding gives the uncompressed body to compare with.
    const auto plain = Serve("GET", c.target);
    const auto w = Serve("GET", c.target, {{"Accept-Encoding", c.accept}});
    const http::Header& h = w.result_header();
    EXPECT_EQ(h.Get("Content-Encoding"), c.encoding);
    if (c.encoding.empty()) {
      EXPECT_EQ(w.body(), plain.body());
      continue;
    }
    EXPECT_EQ(Inflate(w.body()), plain.body());
    EXPECT_FALSE(h.Has("Content-Length"));
    EXPECT_EQ(h.Get("Vary"), "Accept-Encoding");
  }
}

// Asking for gzip puts the compressing writer in the way as well, so every writer that wraps the
// recorder has to pass Hijack down. The chain is called directly because Serve uses a recorder of
// its own, without the Hijack override.
TEST_F(ChainTest, ConnectionTakeOverPassesEveryStep) {
  http::Request r = http::NewRequest("GET", "/ws");
  r.header.Set("Accept-Encoding", "gzip");
  HijackableRecorder w;
  chain_(w, r);
  EXPECT_TRUE(hijack_ok_);
  EXPECT_TRUE(w.hijacked);
}

}  // namespace
}  // namespace yolvanex::server
