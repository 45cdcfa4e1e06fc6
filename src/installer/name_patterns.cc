/*
 * Each pattern is compiled on the first call and never freed, so the returned reference stays
 * valid even during static destruction at exit.
 */
#include "installer/name_patterns.h"

namespace yolvanex::installer {

const RE2& SiteIDNamePattern() {
  static const RE2* pattern = new RE2("^site-[1-9][0-9]*$");
  return *pattern;
}

const RE2& SiteUserPattern() {
  static const RE2* pattern = new RE2("^[a-z][a-z0-9_]{1,15}$");
  return *pattern;
}

const RE2& LegacyOwnerPattern() {
  static const RE2* pattern = new RE2("^[a-z_][a-z0-9_-]*$");
  return *pattern;
}

}  // namespace yolvanex::installer
