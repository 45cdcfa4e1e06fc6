// The website DNS rules that need no database: names, records as stored,
// TXT as shown, the drop-in's public addresses and zone set-ups.

#include "handlers/dns/rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "db/test_support.h"

namespace yolvanex::handlers {
namespace {

// Runs tables of inputs through the website DNS rules and compares the exact output or the exact
// error text. Host names come first, then records as they are stored; the TXT test feeds a stored
// value back into displayTXT to close the round trip. The drop-in test writes its own file in a
// temporary folder, and the last test sends the default records through normalizeDNSRecord before
// comparing them. The tests share no state and can run in any order. Rewording an error message in
// the rules breaks the case here that quotes it.
TEST(DNSRules, HostNames) {
  struct Case {
    std::string host;
    // Expected results of validDNSHost with its wildcard argument false and true;
    // "_dmarc.example.com" and "*.example.com" pass only with true.
    bool plain, wildcard;
  };
  const std::string label63(63, 'a');
  // Three labels of 63 bytes with their dots make 192 bytes, and 61 more give 253, the longest
  // name allowed. The case that appends one more "b" has a last label of only 62 bytes, so it can
  // fail only on the total length.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Case cases[] = {
      {"example.com", true, true},
      {"localhost", true, true},
      {"a-b.c0m", true, true},
      {"-a.com", false, false},
      {"a-.com", false, false},
      {"a..com", false, false},
      {".a.com", false, false},
      {"a.com.", false, false},
      {"", false, false},
      {"Example.com", false, false},
      {"ex\xc3\xa4mple.com", false, false},
      {"_dmarc.example.com", false, true},
      {"*.example.com", false, true},
      {"a.*.example.com", false, false},
      {"**.example.com", false, false},
      {label63 + ".com", true, true},
      {label63 + "a.com", false, false},
      {long253, true, true},
      {long253 + "b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validDNSHost(c.host, false), c.plain) << c.host;
    EXPECT_EQ(validDNSHost(c.host, true), c.wildcard) << c.host;
  }
  // The blank and newline after the last dot must go before the dot counts as trailing, so this
  // pins the order of trimming and dot removal.
  EXPECT_EQ(normalizeDNSHost("  Shop.Example.COM. \n"), "shop.example.com");
  // Only one dot is dropped, and what remains is the "a.com." that the table above expects to be
  // refused.
  EXPECT_EQ(normalizeDNSHost("a.com.."), "a.com.");
}

TEST(DNSRules, RecordsAsStored) {
  struct Case {
    siteDNSRecord given;
    std::string error;  // empty: accepted as `name`, `value`, `priority`
    std::string name, value;
    int64_t priority = 0;
  };
  const std::string letters300(300, 'x');
  // The default TTL of 300 lies inside the accepted range, so a case that leaves it out can fail
  // only for the rule it is about.
  auto rec = [](std::string type, std::string name, std::string value, int64_t ttl = 300,
                int64_t priority = 0) {
    return siteDNSRecord{.type = std::move(type),
                         .name = std::move(name),
                         .value = std::move(value),
                         .ttl = ttl,
                         .priority = priority};
  };
  const Case cases[] = {
      {rec("a", "shop", "192.0.2.7"), "", "shop.example.com", "192.0.2.7"},
      {rec(" A ", "shop.example.com", " 192.0.2.7 "), "", "shop.example.com", "192.0.2.7"},
      {rec("A", "SHOP.Example.COM.", "192.0.2.7"), "", "shop.example.com", "192.0.2.7"},
      {rec("A", "@", "192.0.2.7"), "", "example.com", "192.0.2.7"},
      {rec("A", "", "192.0.2.7"), "", "example.com", "192.0.2.7"},
      {rec("A", "shop.other.org", "192.0.2.7"), "", "shop.other.org.example.com", "192.0.2.7"},
      {rec("A", "shop.other.org.", "192.0.2.7"), "record name must be inside this website's zone"},
      {rec("A", "bad..name", "192.0.2.7"), "record name must be inside this website's zone"},
      {rec("TXT", "_dmarc", "v=DMARC1"), "", "_dmarc.example.com", "\"v=DMARC1\""},
      {rec("A", "*", "192.0.2.7"), "", "*.example.com", "192.0.2.7"},
      {rec("A", "shop", "192.0.2.7", 0), "TTL must be between 60 and 604800 seconds"},
      {rec("A", "shop", "192.0.2.7", 604801), "TTL must be between 60 and 604800 seconds"},
      {rec("MX", "@", "mail.example.com", 300, 65536), "priority must be between 0 and 65535"},
      {rec("A", "shop", "::ffff:192.0.2.1"), "invalid A address"},
      {rec("AAAA", "shop", "::ffff:192.0.2.1"), "invalid AAAA address"},
      {rec("A", "shop", "2001:db8::1"), "invalid A address"},
      {rec("AAAA", "shop", "192.0.2.1"), "invalid AAAA address"},
      {rec("A", "shop", "192.0.2.01"), "invalid A address"},
      {rec("AAAA", "shop", "2001:DB8::1"), "", "shop.example.com", "2001:db8::1"},
      {rec("AAAA", "shop", "2001:db8:0:0:1:0:0:1"), "", "shop.example.com", "2001:db8::1:0:0:1"},
      {rec("AAAA", "shop", "2001:db8:0:1:1:1:1:1"), "", "shop.example.com", "2001:db8:0:1:1:1:1:1"},
      {rec("AAAA", "shop", "::1.2.3.4"), "", "shop.example.com", "::102:304"},
      {rec("CNAME", "www", "Example.COM."), "", "www.example.com", "example.com"},
      {rec("CNAME", "@", "other.org"), "CNAME cannot replace the zone apex or point to itself"},
      {rec("CNAME", "www", "www.example.com"),
       "CNAME cannot replace the zone apex or point to itself"},
      {rec("CNAME", "www", "bad_target.org"), "value must be a valid target hostname"},
      {rec("MX", "@", "mail.example.com.", 300, 10), "", "example.com", "mail.example.com", 10},
      {rec("NS", "sub", "ns1.example.net", 300, 5), "", "sub.example.com", "ns1.example.net", 0},
      {rec("TXT", "@", " a \"q\" \\ "), "", "example.com", "\" a \\\"q\\\" \\\\ \""},
      {rec("TXT", "@", letters300), "", "example.com",
       "\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\""},
      {rec("TXT", "@", ""), "TXT value must contain 1 to 4096 printable ASCII characters"},
      {rec("TXT", "@", std::string(4097, 'x')),
       "TXT value must contain 1 to 4096 printable ASCII characters"},
      {rec("TXT", "@", "a\tb"), "TXT accepts printable ASCII without newlines"},
      {rec("TXT", "@", "a\nb"), "TXT accepts printable ASCII without newlines"},
      {rec("SRV", "@", "0 5 5060 sip.example.com"),
       "supported record types: A, AAAA, CNAME, MX, TXT, NS"},
  };
  for (const Case& c : cases) {
    // The value is cut to 40 bytes because the TXT cases run up to 4097.
    SCOPED_TRACE(c.given.type + " " + c.given.name + " " + c.given.value.substr(0, 40));
    auto got = normalizeDNSRecord("example.com", c.given);
    if (!c.error.empty()) {
      // An ASSERT ends the whole test, so cases after the first broken one are not run. It has to
      // come before the next line, which reads an error that only a refused record has.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->value, c.value);
    // The NS case sends priority 5 and expects 0, which shows that a priority on other types is
    // dropped and not refused.
    EXPECT_EQ(got->priority, c.priority);
  }
  // A record sent without a TTL has none: changes get no default.
  auto no_ttl = normalizeDNSRecord("example.com", {.type = "A", .name = "x", .value = "192.0.2.1"});
  // The ttl field starts at 0, so leaving it out breaks the same rule as the explicit 0 in the
  // table.
  ASSERT_FALSE(no_ttl);
  EXPECT_EQ(no_ttl.error().message(), "TTL must be between 60 and 604800 seconds");
}

TEST(DNSRules, TXTAsShown) {
  const std::string letters300(300, 'x');
  // 300 letters are stored as quoted pieces of 255 and 45; showing them has to drop the quotes and
  // the blank between the pieces.
  auto stored = normalizeDNSRecord("example.com",
                                   {.type = "TXT", .name = "@", .value = letters300, .ttl = 300});
  ASSERT_TRUE(stored);
  EXPECT_EQ(displayTXT(stored->value), letters300);
  const std::pair<std::string, std::string> cases[] = {
      {"\"abc\" \"def\"", "abcdef"},
      {"  \"a\\\"b\\\\c\"  ", "a\"b\\c"},
      {"v=spf1 -all", "v=spf1 -all"},  // no quotes: as it is
      {"", ""},
      {"\"\\x41\\101\\u00e9\\t\"", "AA\xc3\xa9\t"},
      {"\"ok\" rest", "rest"},      // a piece that is not quoted drops the joined ones
      {"\"ok\" \"open", "\"open"},  // no closing quote
      {"\"bad \\q\" \"x\"", "\"bad \\q\" \"x\""},  // an escape that does not read
      {"\"\\'\"", "\"\\'\""},
      {"\"\\400\"", "\"\\400\""},
      {"\"\\ud800\"", "\"\\ud800\""},
  };
  for (const auto& [content, shown] : cases) EXPECT_EQ(displayTXT(content), shown) << content;
}

TEST(DNSRules, PublicAddressesOfTheDropIn) {
  db::testing::TempDir dir;
  const std::string path = dir.path() + "/zz-yolvanex.conf";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read below.
  std::ofstream(path) << "# listens on\n"
                         "local-address=10.0.0.5, 203.0.113.10\n"
                         " local-address=198.51.100.1\n"
                         "local-address=127.0.0.1,0.0.0.0,::,::1,192.168.1.1,172.16.0.1,"
                         "172.32.0.1,fd00::1,2001:DB8:0:0::5,::ffff:198.51.100.2,nonsense\n";
  EXPECT_EQ(dnsAddressesFrom(path), (std::vector<std::string>{"203.0.113.10", "172.32.0.1",
                                                              "2001:db8::5", "198.51.100.2"}));
  EXPECT_TRUE(dnsAddressesFrom(dir.path() + "/missing.conf").empty());
}

TEST(DNSRules, ZoneSetUpsAndDefaults) {
  struct Case {
    std::vector<std::string> nameservers;
    std::string address;
    bool defaults, local_mail;
    std::string error;
  };
  // Addresses matter only when given or when defaults are on, so an empty one passes in the second
  // case. Duplicates are found after normalising: "NS1.EXAMPLE.NET" equals "ns1.example.net". A
  // nameserver that is the zone itself is refused like one below it.
  const Case cases[] = {
      {{" NS1.example.net. ", "ns2.example.net"}, " 203.0.113.10 ", true, true, ""},
      {{"ns1.example.net"}, "", false, false, ""},
      {{}, "203.0.113.10", true, false, "provide 1 to 4 real authoritative nameserver hostnames"},
      {{"a.net", "b.net", "c.net", "d.net", "e.net"},
       "203.0.113.10",
       true,
       false,
       "provide 1 to 4 real authoritative nameserver hostnames"},
      {{"ns1.example.net", "NS1.EXAMPLE.NET"},
       "",
       false,
       false,
       "invalid or duplicate nameserver hostname"},
      {{"bad_ns.net"}, "", false, false, "invalid or duplicate nameserver hostname"},
      {{"ns1.example.com"},
       "",
       false,
       false,
       "use nameservers outside this child zone; in-zone nameservers require glue setup"},
      {{"example.com"},
       "",
       false,
       false,
       "use nameservers outside this child zone; in-zone nameservers require glue setup"},
      {{"ns1.example.net"}, "2001:db8::1", true, false, "invalid A address"},
      {{"ns1.example.net"},
       "",
       true,
       false,
       "web and mail DNS defaults require the server's public IPv4 address"},
      {{"ns1.example.net"},
       "203.0.113.10",
       false,
       true,
       "enable DNS defaults before selecting local mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    dnsSetup setup{.nameservers = c.nameservers,
                   .address = c.address,
                   .defaults = c.defaults,
                   .local_mail = c.local_mail};
    auto st = normalizeDNSSetup("example.com", setup);
    // An empty expected text stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  // The nameserver is valid here, so only the zone name can cause the refusal.
  dnsSetup bad_zone{.nameservers = {"ns1.example.net"}};
  EXPECT_EQ(normalizeDNSSetup("bad..zone", bad_zone).error().message(), "invalid zone name");

  dnsSetup setup{.nameservers = {" NS1.example.net. ", "ns2.example.net"},
                 .address = " 203.0.113.10 ",
                 .defaults = true,
                 .local_mail = true};
  // The call rewrites the set-up in place and must come before defaultDNSRecords, which builds its
  // records from the cleaned address.
  ASSERT_TRUE(normalizeDNSSetup("example.com", setup));
  EXPECT_EQ(setup.nameservers, (std::vector<std::string>{"ns1.example.net", "ns2.example.net"}));
  EXPECT_EQ(setup.address, "203.0.113.10");
  std::string got;
  for (const auto& rec : defaultDNSRecords("example.com", setup)) {
    auto stored = normalizeDNSRecord("example.com", rec);
    ASSERT_TRUE(stored) << stored.error().message();
    got += fmt::format("{} {} {} {} {}\n", stored->type, stored->name, stored->value, stored->ttl,
                       stored->priority);
  }
  // The records are compared as one text, so their order counts as well as their content. Only the
  // MX line has a priority other than 0.
  EXPECT_EQ(got,
            "A example.com 203.0.113.10 300 0\n"
            "CNAME www.example.com example.com 300 0\n"
            "A mail.example.com 203.0.113.10 300 0\n"
            "MX example.com mail.example.com 300 10\n"
            "TXT example.com \"v=spf1 ip4:203.0.113.10 ~all\" 300 0\n"
            "TXT _dmarc.example.com \"v=DMARC1; p=none; adkim=r; aspf=r\" 300 0\n");
}

}  // namespace
}  // namespace yolvanex::handlers
