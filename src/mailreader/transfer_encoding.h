#pragma once

// The two content transfer encodings of MIME. Each decoder keeps what it
// decoded before a fault, so that a caller that needs only a prefix can still
// use a part whose damage lies beyond it.

#include <string>
#include <string_view>

namespace yolvanex::mailreader {

struct Decoded {
  std::string bytes;  // everything decoded before the first fault
  bool ok = true;     // false when the input holds a fault
};

// Standard base64 with padding. Carriage returns and line feeds are ignored
// wherever they stand; any other byte outside the alphabet, a missing or
// misplaced "=" is a fault.
Decoded DecodeBase64(std::string_view in);

// Quoted-printable as mail writers produce it: "=XX" is a byte, "=" at the
// end of a line joins it with the next, blanks at the end of a line go, and
// an "=" not followed by two hex digits stays as it is. A control byte other
// than tab, carriage return and line feed is a fault.
Decoded DecodeQuotedPrintable(std::string_view in);

}  // namespace yolvanex::mailreader
