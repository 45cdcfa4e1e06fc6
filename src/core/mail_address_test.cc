/*
 * Runs IsPlainMailAddress over a table pairing each text with its expected verdict, from the
 * dot-atoms and bracketed IP addresses it accepts to the misplaced dots, spaces and extra "@"
 * signs it refuses.
 */
#include "core/mail_address.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::core {
namespace {

TEST(IsPlainMailAddressTest, OnlyTheBareAddressNetMailWouldReturnUnchanged) {
  // In the non-ASCII row the "c" after \xbc is spelled \x63, because a hex escape takes in every
  // hex digit that follows and a plain "c" would become part of it.
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {"b@example.com", true},
      {"first.last+tag@sub.example.com", true},
      {"o'neil!#$%&*/=?^_`{|}~-@example.com", true},
      {"j\xc3\xbcrgen@b\xc3\xbc\x63her.example", true},  // beyond ASCII is atext
      {"b@[127.0.0.1]", true},
      {"b@[::1]", true},
      {"b@localhost", true},
      {"Bob <b@example.com>", false},
      {"<b@example.com>", false},
      {"b@example.com (Bob)", false},
      {"\"b\"@example.com", false},  // the quotes would be dropped
      {"b @example.com", false},
      {"b@ example.com", false},
      {"b@example.com ", false},
      {"b@example..com", false},
      {".b@example.com", false},
      {"b.@example.com", false},
      {"b@example.com.", false},
      {"b@@example.com", false},
      {"b@exa@mple.com", false},
      {"@example.com", false},
      {"b@", false},
      {"b", false},
      {"", false},
      {"b@[300.0.0.1]", false},
      {"b@[example.com]", false},
      {"a,b@example.com", false},
      {"b@exam\\ple.com", false},
      {std::string("b\xff@example.com"), false},
      {std::string("b\x01@example.com"), false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row.
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainMailAddress(c.text), c.plain) << c.text;
  }
}

}  // namespace
}  // namespace yolvanex::core
