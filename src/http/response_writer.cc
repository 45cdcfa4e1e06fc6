/*
 * Gives writers without time limits a default answer to both deadline calls: a kUnsupported error,
 * which a handler may ignore and go on.
 */
#include "http/response_writer.h"

namespace yolvanex::http {

namespace {
core::Status NotSupported() {
  return core::Fail(core::Error("feature not supported", core::ErrorKind::kUnsupported));
}
}  // namespace

core::Status ResponseWriter::SetReadDeadline(std::chrono::steady_clock::time_point) {
  return NotSupported();
}

core::Status ResponseWriter::SetWriteDeadline(std::chrono::steady_clock::time_point) {
  return NotSupported();
}

}  // namespace yolvanex::http
