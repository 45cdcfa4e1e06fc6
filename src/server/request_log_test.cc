/*
 * Runs handlers through the logging middleware and checks the records it leaves. Serve joins a
 * capturing logger, the handler and the response recorder; the records land in store_, from which
 * the tests read them back. The cases cover normal ends, the identity fields, an absent request id
 * and handlers that throw.
 */
#include "server/request_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/recorder.h"
#include "log/test_log.h"

namespace yolvanex::server {
namespace {

using ::testing::ElementsAre;

class RequestLogTest : public ::testing::Test {
 protected:
  // Serves `r` through the logging step around `handler`.
  void Serve(http::Request& r, http::Handler handler) {
    // The middleware is made anew on each call, so it writes to whatever store store_ points to at
    // that time.
    RequestLogMiddleware(log::testing::CapturingLogger(store_))(std::move(handler))(w_, r);
  }
  log::testing::LoggedRecord End() {
    auto ends = store_->Named("http.request.end");
    // EXPECT, because ASSERT needs a function that returns void; without an end record the caller
    // gets an empty one.
    EXPECT_EQ(ends.size(), 1u);
    return ends.empty() ? log::testing::LoggedRecord{} : ends.front();
  }

  std::shared_ptr<log::testing::RecordStore> store_ = std::make_shared<log::testing::RecordStore>();
  http::ResponseRecorder w_;
};

TEST_F(RequestLogTest, EndLineCarriesStatusBytesAndLevel) {
  struct Case {
    const char* name;
    http::Handler handler;
    std::string status;
    std::string bytes;
    log::Level level;
  };
  const std::vector<Case> cases = {
      {"body without status", [](auto& w, auto&) { (void)w.Write("hello"); }, "200", "5",
       log::Level::kInfo},
      {"not found", [](auto& w, auto&) { w.WriteHeader(404); }, "404", "0", log::Level::kWarn},
      {"unavailable", [](auto& w, auto&) { w.WriteHeader(503); }, "503", "0", log::Level::kError},
      {"redirect", [](auto& w, auto&) { w.WriteHeader(302); }, "302", "0", log::Level::kInfo},
      {"status set twice",
       [](auto& w, auto&) {
         // The recorder keeps 201 and ignores the 500, so the level stays info; the two bytes of
         // "ab" still count.
         w.WriteHeader(201);
         w.WriteHeader(500);
         (void)w.Write("ab");
       },
       "201", "2", log::Level::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store kept from the last case would hold two end records and fail the count in End.
    store_ = std::make_shared<log::testing::RecordStore>();
    w_ = http::ResponseRecorder();
    http::Request r = http::NewRequest("GET", "/x");
    Serve(r, c.handler);
    const auto end = End();
    EXPECT_EQ(end.level, c.level);
    EXPECT_EQ(end.attrs.at("status"), c.status);
    EXPECT_EQ(end.attrs.at("bytes"), c.bytes);
  }
}

TEST_F(RequestLogTest, RequestLoggerCarriesTheRequestsIdentity) {
  // Set on the response, which is where the middleware reads the id.
  w_.Header().Set("X-Request-ID", "41");
  http::Request r = http::NewRequest("GET", "/x?password=abc&y=1");
  r.remote_addr = "[::1]:5555";
  // 300 characters exceed the limit of 256, so the logged value is the first 256 plus an ellipsis.
  r.header.Set("User-Agent", std::string(300, 'u'));
  r.header.Set("Referer", "https://panel.example/dashboard");

  Serve(r, [](http::ResponseWriter& w, http::Request& r) {
    RequestLogger(r).Info("handler.note");
    (void)w.Write("ok");
  });

  const auto records = store_->All();
  // Stops the test on a wrong count, since the lines below index the records.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "http.request.start");
  EXPECT_EQ(records[0].level, log::Level::kDebug);
  EXPECT_EQ(records[1].message, "handler.note");  // through the request's own logger
  EXPECT_EQ(records[2].message, "http.request.end");
  // ElementsAre checks the order too: the request's fields come before those of the end record.
  EXPECT_THAT(records[2].keys,
              ElementsAre("request_id", "method", "path", "remote_ip", "user_agent", "referer",
                          "status", "latency_ms", "bytes"));
  for (const auto& record : records) {
    EXPECT_EQ(record.attrs.at("request_id"), "41");
    EXPECT_EQ(record.attrs.at("method"), "GET");
    EXPECT_EQ(record.attrs.at("path"), "/x?password=<redacted>&y=1");
    EXPECT_EQ(record.attrs.at("remote_ip"), "[::1]");
    EXPECT_EQ(record.attrs.at("user_agent"), std::string(256, 'u') + "\u2026");
    EXPECT_EQ(record.attrs.at("referer"), "https://panel.example/dashboard");
  }
}

TEST_F(RequestLogTest, WithoutRequestIdHeaderTheIdIsEmpty) {
  http::Request r = http::NewRequest("GET", "/x");
  Serve(r, [](auto&, auto&) {});
  EXPECT_EQ(End().attrs.at("request_id"), "");
}

// wrote() is still false when the handler throws, so 500 is logged in place of the recorder's
// initial 200. EXPECT_THROW shows that the exception leaves the middleware with its type.
TEST_F(RequestLogTest, CrashBeforeAnyStatusIsLoggedAs500AndPassedOn) {
  http::Request r = http::NewRequest("GET", "/boom");
  EXPECT_THROW(Serve(r, [](auto&, auto&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const auto end = End();
  EXPECT_EQ(end.attrs.at("status"), "500");
  EXPECT_EQ(end.level, log::Level::kError);
}

TEST_F(RequestLogTest, CrashAfterTheStatusKeepsTheStatusSent) {
  http::Request r = http::NewRequest("GET", "/boom");
  EXPECT_ANY_THROW(Serve(r, [](http::ResponseWriter& w, auto&) {
    (void)w.Write("part");
    // An int is no std::exception, so this passes only because the middleware catches every type.
    throw 7;
  }));
  const auto end = End();
  EXPECT_EQ(end.attrs.at("status"), "200");
  EXPECT_EQ(end.attrs.at("bytes"), "4");
}

}  // namespace
}  // namespace yolvanex::server
