// A ZIP archive as the file manager extracts it: the central directory read
// from the file, each entry's kind, and each entry's content inflated and
// checked within a small limit.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fd.h"
#include "handlers/files/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace handlers = yolvanex::handlers;
  yolvanex::core::Fd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd.open()) return 0;
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd.get(), data + at, size - at);
    if (n <= 0) return 0;
    at += static_cast<size_t>(n);
  }
  auto zip = handlers::ZipReader::Open(fd.get(), 64);
  if (!zip) return 0;
  for (const handlers::ZipEntry& e : zip->entries()) {
    (void)handlers::zipEntryKind(e);
    uint64_t seen = 0;
    auto handed = zip->Extract(e, 1 << 20, [&](std::string_view chunk) {
      seen += chunk.size();
      return yolvanex::core::Ok();
    });
    if (handed && *handed != seen) __builtin_trap();
  }
  return 0;
}
