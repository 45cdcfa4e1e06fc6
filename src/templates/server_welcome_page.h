#pragma once

// The page the web server's default virtual host shows: what a visitor sees
// who reaches the server by its address, or by a name no website answers to.

#include <string_view>

namespace yolvanex::templates {

// The fixed, self-contained HTML page (no scripts, no outside resources).
std::string_view ServerWelcomePage();

}  // namespace yolvanex::templates
