#include "auth/bootstrap_log.h"

#include <gtest/gtest.h>

namespace yolvanex::auth {
namespace {

TEST(SanitizeBaseURL, DropsTheWholeUserInformation) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://u:p@ss@h:1/x", "https://h:1/x"},
      {"  https://admin:secret@panel.example:8090/api  ", "https://panel.example:8090/api"},
      {"https://user@h", "https://h"},
      {"https://h:8090/path@v1?q=a@b#f@g", "https://h:8090/path@v1?q=a@b#f@g"},
      {"https://h", "https://h"},
      {"h.example@x:1", "h.example@x:1"},
      {"", "(not set)"},
      {" \t", "(not set)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeBaseURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace yolvanex::auth
