/*
 * Compares the banners with their expected text, by whole string for the plain forms and by line
 * for the boxes. Lines splits a banner so that rows can be checked by index, which makes the tests
 * depend on the order and number of rows. The expected padding is written out as numbers or worked
 * out from the path length.
 */
#include "cmd/banners.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/gotext.h"

namespace yolvanex::cmd {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and adds no empty entry after a final one, so a missing last newline
  // would go unnoticed here. A blank line in the text does give an empty entry.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(BannersTest, AdminBoxOnATerminalPadsByCharacters) {
  const std::string text = AdminBanner({.username = "yöl_spark",
                                        .password = "pw",
                                        .creds_file = "/s/admin_initial_creds",
                                        .terminal = true},
                                       /*plain=*/false);
  const auto lines = Lines(text);
  // Top, title, rule, two account rows, rule, file row, rule, two notes and bottom. ASSERT stops
  // the test here, before the indexes below could run past the end.
  ASSERT_EQ(lines.size(), 11u) << text;
  std::string rule;
  // Built separately from the code under test, so a change of the frame width shows up.
  for (int i = 0; i < 58; ++i) rule += "═";
  EXPECT_EQ(lines[0], "╔" + rule + "╗");
  EXPECT_EQ(lines[2], "╠" + rule + "╣");
  EXPECT_EQ(lines[10], "╚" + rule + "╝");
  // 44 characters, not bytes: the "ö" takes two bytes but one column.
  EXPECT_EQ(lines[3], "║  Username:  yöl_spark" + std::string(35, ' ') + "║");
  EXPECT_EQ(lines[4], "║  Password:  pw" + std::string(42, ' ') + "║");
  // The path has 22 characters, which leaves 22 of the 44 as blanks.
  EXPECT_EQ(lines[6], "║  Saved (0600): /s/admin_initial_creds" + std::string(22, ' ') + "║");
  // Checked on the text itself, because Lines hides whether the last newline is there.
  EXPECT_EQ(text.back(), '\n');
}

TEST(BannersTest, AdminBoxOffATerminalNeverShowsThePassword) {
  // 37 bytes, under the 47 that the full-path row is padded to; the long one has 62 and goes over
  // it.
  const std::string short_path = "/var/lib/yolvanex/admin_initial_creds";
  const std::string long_path = "/a/very/long/state/directory/for/this/host/admin_initial_creds";
  for (bool plain : {false, true}) {
    for (const std::string& path : {short_path, long_path}) {
      const std::string text = AdminBanner(
          {.username = "yol_spark", .password = "s3cret!", .creds_file = path, .terminal = false},
          plain);
      // Holds for both forms and both paths: without a terminal the password must not appear
      // anywhere in the text.
      EXPECT_EQ(text.find("s3cret!"), std::string::npos) << text;
      EXPECT_NE(text.find("Password NOT shown (journald capture detected)."), std::string::npos);
      if (plain) {
        EXPECT_NE(text.find("  Read:  sudo cat " + path + "\n"), std::string::npos) << text;
        continue;
      }
      const auto lines = Lines(text);
      // Row 7 shows only the file name, so it is the same for both paths: 19 characters and 16
      // blanks make 35.
      EXPECT_EQ(lines[7],
                "║  Read (0600): sudo cat admin_initial_creds" + std::string(16, ' ') + "║");
      // The full path is padded to 47 bytes, and a longer one is left whole.
      const std::string padded = path + std::string(path.size() < 47 ? 47 - path.size() : 0, ' ');
      EXPECT_EQ(lines[8], "║  Read (full): sudo cat " + padded + "║");
    }
  }
}

TEST(BannersTest, PlainTerminalAdminBanner) {
  EXPECT_EQ(AdminBanner({.username = "u", .password = "p", .creds_file = "/f", .terminal = true},
                        /*plain=*/true),
            "  Admin username: u\n"
            "  Admin password: p\n"
            "  Saved (0600):   /f\n"
            "\n"
            "  SAVE THIS PASSWORD NOW — change after login.\n"
            "  Reset: sudo adminPass <new_password>\n");
}

TEST(BannersTest, StartBanner) {
  const StartBannerInfo info{.port = "8090", .db_dir = "/d/db", .tls = false, .hostname = "h"};
  const auto lines = Lines(StartBanner(info, /*plain=*/false));
  // A blank line, three box rows, four value lines and a closing blank line.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[2], "║                    YOLVANEX STARTING                     ║");
  EXPECT_EQ(lines[6], "  Protocol:   HTTP");
  EXPECT_EQ(lines[7], "  URL:        http://h:8090/");
  EXPECT_EQ(StartBanner(info, /*plain=*/true), "\nyolVanex starting …\n\n");
}

TEST(BannersTest, URLBanner) {
  const auto lines = Lines(URLBanner("https", "8090", {"10.0.0.5", std::string(60, 'x')}, false));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4], "║ " + core::PadRight("  https://10.0.0.5:8090/", 56) + " ║");
  // The URL would be 70 characters or more before its port. The cut at 56 leaves 46 of the 60 x's,
  // with no port or final slash.
  EXPECT_EQ(lines[5], "║ " + ("  https://" + std::string(60, 'x')).substr(0, 56) + " ║");
  EXPECT_EQ(lines[8], "║        Use YOLVANEX_TLS_CERT/KEY for a trusted cert.    ║");

  EXPECT_EQ(URLBanner("http", "80", {"127.0.0.1"}, /*plain=*/true),
            "\n  Panel URL: http://127.0.0.1:80/\n");
  // Four fewer than above: one address instead of two, and neither the rule nor the two lines of
  // the certificate note.
  EXPECT_EQ(Lines(URLBanner("http", "80", {"127.0.0.1"}, false)).size(), 6u)
      << "no certificate note over plain HTTP";
}

}  // namespace
}  // namespace yolvanex::cmd
