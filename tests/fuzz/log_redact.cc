// The redaction filter every written log byte passes.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "log/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)yolvanex::log::Redact(yolvanex::fuzz::AsText(data, size));
  return 0;
}
