// The HTML part of a message turned into text, as the reader does it for
// mail from anyone: no input may stop the process, and none may cost more
// than a pass over it. The fuzz tree runs this harness with a memory limit
// of 512 MiB and one second per input (scripts/fuzz.sh), and the text must
// stay within three bytes per byte of input, what a NUL in raw text becomes
// (U+FFFD); tags give a line feed and a blank at most.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "mailreader/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = yolvanex::mailreader::textFromHTML(yolvanex::fuzz::AsText(data, size));
  if (text.size() > 3 * size + 1) __builtin_trap();
  return 0;
}
