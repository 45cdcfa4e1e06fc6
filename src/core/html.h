#pragma once

#include <string>
#include <string_view>

namespace yolvanex::core {

// Go's html.EscapeString: & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string HtmlEscape(std::string_view s);

}  // namespace yolvanex::core
