#pragma once

#include <string>

namespace yolvanex::server {

// The calling thread's stack, one frame a line, innermost first, with C++
// names demangled where the symbol is known.
std::string CurrentStackTrace();

// What the exception being handled says: what() for a standard exception,
// else its type. Only valid inside a catch block.
std::string CurrentExceptionText();

}  // namespace yolvanex::server
