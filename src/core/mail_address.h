#pragma once

// Contact addresses as Go's net/mail reads them.

#include <string_view>

namespace yolvanex::core {

// True when net/mail's ParseAddress reads `text` as one address with no
// display name whose address part is the whole text: a dot-atom local part,
// "@", and a dot-atom domain or a bracketed IP address. Display names, angle
// brackets, comments, quoted local parts, white space and invalid UTF-8 are
// all refused.
bool IsPlainMailAddress(std::string_view text);

}  // namespace yolvanex::core
