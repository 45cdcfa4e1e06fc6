#include <zlib.h>

#include <array>
#include <string>

#include "core/gotext.h"
#include "http/status.h"
#include "server/middleware.h"

namespace yolvanex::server {
namespace {

constexpr int kCompressionLevel = 5;

constexpr std::array<std::string_view, 5> kCompressibleTypes = {
    "text/html", "text/css", "text/javascript", "application/javascript", "application/json"};

// Whether the Accept-Encoding list names `coding` without refusing it
// through a zero quality ("gzip;q=0").
bool Accepts(std::string_view accept_encoding, std::string_view coding) {
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const size_t semicolon = item.find(';');
    if (core::ToLowerASCII(core::TrimSpace(item.substr(0, semicolon))) != coding) continue;
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string param = core::ToLowerASCII(core::TrimSpace(params.substr(0, next)));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      // Any non-zero digit in the quality makes it acceptable.
      if (param.starts_with("q=")) return param.find_first_of("123456789", 2) != std::string::npos;
    }
    return true;
  }
  return false;
}

bool IsCompressible(std::string_view content_type) {
  const std::string type =
      core::ToLowerASCII(core::TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (std::string_view t : kCompressibleTypes) {
    if (type == t) return true;
  }
  return false;
}

// Compresses the body when, at the moment the status is sent, the answer's
// type is one of the compressible ones and it is not encoded already.
class compressResponseWriter final : public http::ResponseWriter {
 public:
  compressResponseWriter(http::ResponseWriter& wrapped, std::string_view encoding)
      : wrapped_(wrapped), encoding_(encoding) {}
  ~compressResponseWriter() override {
    if (compressing_) deflateEnd(&stream_);
  }
  compressResponseWriter(const compressResponseWriter&) = delete;
  compressResponseWriter& operator=(const compressResponseWriter&) = delete;

  http::Header& Header() override { return wrapped_.Header(); }

  void WriteHeader(int code) override {
    if (wrote_header_) return wrapped_.WriteHeader(code);
    wrote_header_ = true;
    http::Header& h = wrapped_.Header();
    // A byte range counts bytes of the representation as it is sent, so a
    // part of a file cannot be compressed after the fact.
    if (!encoding_.empty() && http::StatusAllowsBody(code) && h.Get("Content-Encoding").empty() &&
        !h.Has("Content-Range") && IsCompressible(h.Get("Content-Type")) && StartStream()) {
      h.Set("Content-Encoding", encoding_);
      h.Add("Vary", "Accept-Encoding");
      // The compressed length is not known before the end.
      h.Del("Content-Length");
    }
    wrapped_.WriteHeader(code);
  }

  core::Status Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(http::kStatusOK);
    if (!compressing_) return wrapped_.Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  core::Status Flush() override {
    if (compressing_) {
      if (auto ok = Deflate({}, Z_SYNC_FLUSH); !ok) return ok;
    }
    return wrapped_.Flush();
  }

  core::Result<http::HijackedPtr> Hijack() override { return wrapped_.Hijack(); }
  core::Status SetReadDeadline(std::chrono::steady_clock::time_point t) override {
    return wrapped_.SetReadDeadline(t);
  }
  core::Status SetWriteDeadline(std::chrono::steady_clock::time_point t) override {
    return wrapped_.SetWriteDeadline(t);
  }

  // Ends the compressed stream; called however the handler ended.
  void Finish() {
    if (!compressing_ || finished_) return;
    finished_ = true;
    (void)Deflate({}, Z_FINISH);
  }

 private:
  bool StartStream() {
    // 15 window bits; +16 asks zlib for the gzip wrapper instead of zlib's.
    const int window_bits = encoding_ == "gzip" ? 15 + 16 : 15;
    compressing_ = deflateInit2(&stream_, kCompressionLevel, Z_DEFLATED, window_bits, 8,
                                Z_DEFAULT_STRATEGY) == Z_OK;
    return compressing_;
  }

  core::Status Deflate(std::string_view data, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    while (true) {
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) return core::Fail("compress response: zlib stream error");
      const size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0) {
        if (auto ok = wrapped_.Write(std::string_view(out_.data(), produced)); !ok) return ok;
      }
      // Done when zlib had room to spare: all input taken and, for a flush,
      // all output given.
      if (stream_.avail_out != 0 || rc == Z_STREAM_END) return core::Ok();
    }
  }

  http::ResponseWriter& wrapped_;
  std::string encoding_;
  bool wrote_header_ = false;
  bool compressing_ = false;
  bool finished_ = false;
  z_stream stream_{};
  std::array<char, 16 * 1024> out_;
};

}  // namespace

http::Handler compressResponses(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string& accept = r.header.Get("Accept-Encoding");
    const std::string_view encoding = Accepts(accept, "gzip")      ? "gzip"
                                      : Accepts(accept, "deflate") ? "deflate"
                                                                   : "";
    if (encoding.empty()) return next(w, r);
    compressResponseWriter cw(w, encoding);
    try {
      next(cw, r);
    } catch (...) {
      cw.Finish();
      throw;
    }
    cw.Finish();
  };
}

}  // namespace yolvanex::server
