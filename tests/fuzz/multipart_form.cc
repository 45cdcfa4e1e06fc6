// An upload form as the file manager reads it: the first line is the request's
// Content-Type, the rest its body, handed out in reads as short as the first
// byte says; small limits send larger parts to temporary files. What was read
// must be copied out whole.

#include "http/multipart_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"

namespace {

class ShortReads : public yolvanex::http::Body {
 public:
  ShortReads(std::string_view data, size_t step) : data_(data), step_(step) {}
  yolvanex::core::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = yolvanex::http;
  const std::string_view input = yolvanex::fuzz::AsText(data, size);
  const size_t nl = input.find('\n');
  const std::string_view type = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  (void)http::ParseHeaderParams(type);
  const size_t step = size > 0 ? static_cast<size_t>(data[0] % 16) + 1 : 1;
  ShortReads reads(body, step);
  auto form = http::ReadMultipartForm(reads, type, -1,
                                      {.max_memory = 64, .max_body = 1 << 20, .max_parts = 64});
  if (!form) return 0;
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const http::FormFile& f : form->files) {
    if (!f.CopyTo(sink, "/dev/null")) __builtin_trap();
  }
  ::close(sink);
  return 0;
}
