/*
 * Wraps the next handler so that each request leaves a start record and an end record. The
 * middleware puts an rrw in front of the real writer, builds a logger with the request's fields
 * and stores it in the request, where RequestLogger finds it again. When the handler returns or
 * throws, the end record takes its status and byte count from the recorder.
 */
#include "server/request_log.h"

#include <chrono>

#include "core/clock.h"
#include "http/status.h"
#include "log/context.h"
#include "log/global.h"
#include "log/request_fields.h"

namespace yolvanex::server {
namespace {

// The request value that holds the request's log context.
constexpr std::string_view kLogContextKey = "log.context";

constexpr int kHeaderLogLimit = 256;

// The 4xx codes are what both tests leave over: 302 gives info, 404 warn, 503 error.
log::Level EndLevel(int status) {
  if (status >= 500) return log::Level::kError;
  if (status < 400) return log::Level::kInfo;
  return log::Level::kWarn;
}

}  // namespace

void rrw::WriteHeader(int code) {
  if (!wrote_) {
    status_ = code;
    wrote_ = true;
  }
  // Later codes are passed on too, but only the first is kept: 201 followed by 500 is logged as
  // 201.
  wrapped_.WriteHeader(code);
}

core::Status rrw::Write(std::string_view data) {
  // A body without a status counts as 200, which is sent on at once so that the record and the
  // wrapped writer agree.
  if (!wrote_) {
    status_ = http::kStatusOK;
    wrote_ = true;
    wrapped_.WriteHeader(http::kStatusOK);
  }
  core::Status ok = wrapped_.Write(data);
  if (ok) bytes_ += static_cast<int64_t>(data.size());
  return ok;
}

http::Middleware RequestLogMiddleware(log::Logger logger) {
  return [logger = std::move(logger)](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const auto start = core::SystemClock().Steady();
      rrw recorder(w);
      // The id is read from the response header, so the step that sets it must run before this
      // one.
      const log::Logger request_logger =
          logger.With("request_id", w.Header().Get("X-Request-ID"), "method", r.method, "path",
                      log::loggedTarget(r.target, log::kTargetLogLimit), "remote_ip",
                      log::stripPort(r.remote_addr), "user_agent",
                      log::trunc(r.header.Get("User-Agent"), kHeaderLogLimit), "referer",
                      log::trunc(r.header.Get("Referer"), kHeaderLogLimit));
      r.SetValue(kLogContextKey, log::ToContext(log::Context(r.context()), request_logger));
      request_logger.Debug("http.request.start");

      auto log_end = [&](bool crashed) {
        // A crash before any status means the client gets the recovery's
        // 500, not the 200 the recorder started with.
        const int status =
            crashed && !recorder.wrote() ? http::kStatusInternalServerError : recorder.status();
        const auto elapsed = core::SystemClock().Steady() - start;
        request_logger.Log(EndLevel(status), "http.request.end", "status", status, "latency_ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                           "bytes", recorder.bytes());
      };
      try {
        next(recorder, r);
      } catch (...) {
        // Logged before the rethrow, which leaves the answer to an outer step.
        log_end(true);
        throw;
      }
      log_end(false);
    };
  };
}

log::Logger RequestLogger(const http::Request& r) {
  const auto* ctx = r.Value<log::Context>(kLogContextKey);
  return ctx == nullptr ? log::Default() : log::FromContext(*ctx);
}

}  // namespace yolvanex::server
