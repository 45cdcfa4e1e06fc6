// The HTML part of a message turned into text, with the nesting scan in front
// of the tree builder as the reader has it: whatever the scan lets through
// must not stop the process.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "mailreader/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)yolvanex::mailreader::textFromHTML(yolvanex::fuzz::AsText(data, size));
  return 0;
}
