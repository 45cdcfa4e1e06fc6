/*
 * Checks the os-release parser, the support decision and the JSON form on literal texts, so the
 * results do not depend on the host that runs the tests. A table of hosts drives the support test,
 * which also holds the dependent fields together: a supported host has a package manager and a PHP
 * recommendation but no reason, an unsupported one the reverse.
 */
#include "installer/components/platform.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace yolvanex::installer {
namespace {

// Spelled out again because the implementation's constant is local to its own source file; a
// change of wording there must be repeated here.
constexpr std::string_view kUnsupported =
    "No verified package/configuration adapter for this OS release and architecture. Supported: "
    "Ubuntu 22.04/24.04/26.04 LTS and Debian 12/13 on amd64/arm64.";

struct ParseCase {
  std::string name;
  std::string os_release;
  std::string arch;
  bool supported;
  std::string codename;
};

TEST(ParsePlatformTest, SupportsOnlyKnownReleasesOnKnownArchitectures) {
  // The armhf case shows that a known release gets its code name even when the architecture rules
  // it out. In "later line wins", fedora and 11 are overwritten, which leaves debian 13 and so
  // "trixie". In "keys are exact", the lowercase key leaves ID empty, so no release is found and
  // no code name is filled in.
  const std::vector<ParseCase> cases = {
      {"code name filled in", "ID=ubuntu\nVERSION_ID=\"24.04\"\n", "amd64", true, "noble"},
      {"code name of another release", "ID=ubuntu\nVERSION_ID=24.04\nVERSION_CODENAME=jammy\n",
       "amd64", false, "jammy"},
      {"debian on arm64", "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm", "arm64", true,
       "bookworm"},
      {"debian elsewhere", "ID=debian\nVERSION_ID=\"12\"\n", "armhf", false, "bookworm"},
      {"quotes and blanks",
       "  ID='ubuntu'  \r\n\tVERSION_ID='26.04'\nVERSION_CODENAME=\"resolute\" ", "amd64", true,
       "resolute"},
      {"later line wins", "ID=fedora\nID=debian\nVERSION_ID=11\nVERSION_ID=13\n", "amd64", true,
       "trixie"},
      {"keys are exact", "id=debian\nVERSION_ID=12\n", "amd64", false, ""},
      {"unknown release", "ID=debian\nVERSION_ID=11\nVERSION_CODENAME=bullseye\n", "amd64", false,
       "bullseye"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Platform platform = ParsePlatform(c.os_release, c.arch);
    EXPECT_EQ(platform.supported, c.supported);
    EXPECT_EQ(platform.codename, c.codename);
    EXPECT_EQ(platform.arch, c.arch);
    if (c.supported) {
      EXPECT_EQ(platform.package_manager, "apt");
      EXPECT_EQ(platform.recommended_php, "php84");
      EXPECT_EQ(platform.reason, "");
    } else {
      EXPECT_EQ(platform.package_manager, "");
      EXPECT_EQ(platform.recommended_php, "");
      EXPECT_EQ(platform.reason, kUnsupported);
    }
  }
  EXPECT_EQ(kUnsupported.size(), 152u);
}

TEST(ParsePlatformTest, JsonOmitsEmptyReasonAndRecommendation) {
  // Whole strings are compared, so this fixes the order of the keys as well as the absence of
  // "reason".
  EXPECT_EQ(
      core::EncodeJSON(core::Json(ParsePlatform("ID=debian\nVERSION_ID=12\n", "amd64"))).value(),
      R"({"id":"debian","version":"12","codename":"bookworm","arch":"amd64",)"
      R"("package_manager":"apt","supported":true,"recommended_php":"php84"})");
  EXPECT_EQ(core::EncodeJSON(core::Json(ParsePlatform("", "amd64"))).value(),
            R"({"id":"","version":"","codename":"","arch":"amd64","package_manager":"",)"
            R"("supported":false,"reason":")" +
                std::string(kUnsupported) + R"("})");
}

TEST(ParseOsReleaseTest, QuotesCommentsAndRepeats) {
  const auto values = ParseOsRelease(
      "# ID=commented\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "  ID = 'ubuntu'  \n"
      "=no key\n"
      "no equals sign\n"
      "VERSION_ID=\"'12'\"\n"
      "ID=debian\n"
      "EMPTY=\"\"");
  const std::map<std::string, std::string, std::less<>> want = {
      {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"ID", "debian"},
      {"VERSION_ID", "12"},
      {"EMPTY", ""},
  };
  EXPECT_EQ(values, want);
  // In the text above, the later "debian" hides the quoted ID, so single quotes around an ID get a
  // check of their own.
  EXPECT_EQ(ParseOsRelease("ID='ubuntu'").at("ID"), "ubuntu");
}

}  // namespace
}  // namespace yolvanex::installer
