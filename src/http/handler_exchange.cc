/*
 * Carries a handler's answer from its calls to the transport's Send. The first accepted status
 * fixes the header, then body bytes are checked and gathered in body_buf_ until they reach
 * kFlushThreshold or the handler flushes. Write and Flush settle on 200 when no status was given.
 * Usable() is asked first everywhere: WriteHeader then returns silently, while the others hand its
 * error back.
 */
#include "http/handler_exchange.h"

#include <charconv>

#include "http/status.h"

namespace yolvanex::http::internal {

// A refused code leaves wrote_header_ false, so WriteHeader(103) followed by WriteHeader(404)
// still answers 404 under the default SendsStatus.
void HandlerExchange::WriteHeader(int code) {
  if (wrote_header_ || !Usable() || !SendsStatus(code)) return;
  wrote_header_ = true;
  status_ = code;
  body_allowed_ = StatusAllowsBody(code) && req_.method != "HEAD";
  const std::string& cl = header_.Get("Content-Length");
  // Only a whole, non-negative decimal counts; "12x" or "-5" leaves declared_length_ at -1, which
  // turns off the length check in Write.
  if (!cl.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared_length_ = n;
  }
  HeaderFixed();
}

core::Status HandlerExchange::Write(std::string_view data) {
  if (auto usable = Usable(); !usable) return usable;
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (write_error_) return std::unexpected(*write_error_);
  if (data.empty()) return core::Ok();
  if (!body_allowed_) {
    // A HEAD answer counts what GET would send, so that its length is right.
    if (req_.method == "HEAD") {
      written_ += static_cast<int64_t>(data.size());
      return core::Ok();
    }
    return core::Fail(
        core::Error("http: request method or response status code does not allow body",
                    core::ErrorKind::kInvalid));
  }
  // An oversized write is refused whole: with 10 declared and 8 written, 3 more bytes fail and
  // written_ stays 8.
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
    return core::Fail(core::Error("http: wrote more than the declared Content-Length",
                                  core::ErrorKind::kTooLarge));
  }
  written_ += static_cast<int64_t>(data.size());
  body_buf_.append(data);
  if (body_buf_.size() >= kFlushThreshold) return Send(false);
  return core::Ok();
}

core::Status HandlerExchange::Flush() {
  if (auto usable = Usable(); !usable) return usable;
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (write_error_) return std::unexpected(*write_error_);
  return Send(false);
}

namespace {
// A default time_point means no deadline to callers, but MoveLimit expects max() for that.
std::chrono::steady_clock::time_point LiftedIfZero(std::chrono::steady_clock::time_point t) {
  return t == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::time_point::max()
                                                      : t;
}
}  // namespace

core::Status HandlerExchange::SetReadDeadline(std::chrono::steady_clock::time_point t) {
  if (auto usable = Usable(); !usable) return usable;
  MoveLimit(Limit::kRead, LiftedIfZero(t));
  return core::Ok();
}

core::Status HandlerExchange::SetWriteDeadline(std::chrono::steady_clock::time_point t) {
  if (auto usable = Usable(); !usable) return usable;
  MoveLimit(Limit::kWrite, LiftedIfZero(t));
  return core::Ok();
}

}  // namespace yolvanex::http::internal
