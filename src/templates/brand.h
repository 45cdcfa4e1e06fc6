#pragma once

// The hosting brand shown beside the product name on the pages visitors of a
// hosted website see.

#include <string_view>

namespace yolvanex::templates {

inline constexpr std::string_view kBrandName = "YOL Web Hosting";
inline constexpr std::string_view kBrandCompany = "YOL Systems";

}  // namespace yolvanex::templates
