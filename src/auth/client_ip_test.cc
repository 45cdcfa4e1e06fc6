#include "auth/client_ip.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace yolvanex::auth {
namespace {

TEST(ClientIP, TakesTheAddressOfThePeer) {
  struct Case {
    std::string peer;
    std::string want;
  };
  const Case cases[] = {
      {"[::ffff:192.0.2.7]:51000", "192.0.2.7"},
      {"192.0.2.7:443", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:DB8:0:0:1:0:0:1]:1", "2001:db8::1:0:0:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "2001:db8:0:1:1:1:1:1"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"[::1.2.3.4]:1", "::102:304"},
      {"[::]:1", "::"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"192.0.2.7:", "192.0.2.7"},
      {"", "unknown"},
      {"@", "unknown"},
      {"[::1]", "unknown"},
      {"localhost:80", "unknown"},
      {"192.0.2.07:80", "unknown"},
      {"192.0.2.7%eth0:80", "unknown"},
      {"[fe80::1%]:80", "unknown"},
      {"[::1]:80:81", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientIP(c.peer), c.want) << c.peer;
}

TEST(ClientIP, OfARequestIgnoresForwardingHeaders) {
  http::Request r = http::NewRequest("GET", "/api/health");
  r.remote_addr = "[::ffff:192.0.2.7]:51000";
  r.header.Set("X-Forwarded-For", "1.2.3.4");
  r.header.Set("X-Real-Ip", "1.2.3.4");
  EXPECT_EQ(ClientIP(r), "192.0.2.7");
}

TEST(LoginIPScope, KeepsIPv4AndCutsIPv6ToItsSlash64) {
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1%eth0", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"unknown", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginIPScope(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace yolvanex::auth
