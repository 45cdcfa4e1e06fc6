#include "auth/client_ip.h"
#include "http/status.h"
#include "log/request_fields.h"
#include "server/middleware.h"
#include "server/stack_trace.h"

namespace yolvanex::server {
namespace {

constexpr std::string_view kCrashBody = R"({"success":false,"error":"internal server error"})";

// The client address of the crash record: the socket peer only.
std::string realIP(const http::Request& r) { return auth::ClientIP(r); }

}  // namespace

http::Handler recoverer(http::Handler next, log::Logger logger) {
  return [next = std::move(next), logger = std::move(logger)](http::ResponseWriter& w,
                                                              http::Request& r) {
    try {
      next(w, r);
    } catch (...) {
      logger.Error("http.panic", "error", CurrentExceptionText(), "method", r.method, "path",
                   log::trunc(r.path, static_cast<int>(log::kTargetLogLimit)), "remote_ip",
                   realIP(r), "stack", CurrentStackTrace());
      if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
      // Without effect when the handler already sent its status: the body
      // is then appended to what it wrote.
      w.WriteHeader(http::kStatusInternalServerError);
      (void)w.Write(kCrashBody);
    }
  };
}

}  // namespace yolvanex::server
