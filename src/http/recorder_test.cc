/*
 * Runs a handler and the error reply against the in-memory recorder and checks what it kept:
 * status, header copy and body. The fields NewRequest fills and the status texts are checked as
 * well, so no test needs a socket.
 */
#include "http/recorder.h"

#include <gtest/gtest.h>

#include "http/error_reply.h"
#include "http/status.h"

namespace yolvanex::http {
namespace {

TEST(RecorderTest, FirstWriteHeaderWinsAndHeaderIsSnapshotted) {
  ResponseRecorder w;
  Request r = NewRequest("POST", "/items?id=3", "payload");
  Handler h = [](ResponseWriter& w, Request& r) {
    auto body = ReadBody(r, 100);
    w.Header().Set("X-Seen", *body);
    w.WriteHeader(kStatusCreated);
    w.WriteHeader(kStatusInternalServerError);  // ignored
    w.Header().Set("X-Late", "1");              // after the header went out
    (void)w.Write(r.Query().Get("id"));
  };
  h(w, r);
  EXPECT_EQ(w.code(), kStatusCreated);
  EXPECT_EQ(w.result_header().Get("X-Seen"), "payload");
  EXPECT_FALSE(w.result_header().Has("X-Late"));
  // The "3" of "id=3" travels from the target through raw_query and Query() into the body.
  EXPECT_EQ(w.body(), "3");
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.remote_addr, "192.0.2.1:1234");
  EXPECT_EQ(r.content_length, 7);
}

TEST(ErrorReplyTest, PlainTextWithNewline) {
  ResponseRecorder w;
  // A length set for some other body must be gone after Error, which writes its own text.
  w.Header().Set("Content-Length", "99");
  Error(w, "Unauthorized", kStatusUnauthorized);
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body(), "Unauthorized\n");
  EXPECT_EQ(w.result_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.result_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.result_header().Has("Content-Length"));
}

TEST(RecorderTest, HttpsTargetSetsTlsAndHost) {
  Request r = NewRequest("GET", "https://panel.test/x");
  EXPECT_TRUE(r.tls);
  // The target names a host, so the default "example.com" is not used.
  EXPECT_EQ(r.host, "panel.test");
  EXPECT_EQ(r.path, "/x");
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // A code without a text gives an empty string, not a failure.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace yolvanex::http
