/*
 * Pins down which proxy settings are accepted, the error text of each refusal and the exact
 * snippet written for the web server. A table drives the validation and passes each refused row to
 * the snippet writer as well, so the two cannot drift apart. Further tests fix the processor name
 * derived from the upstream, the output for disabled settings and the JSON form.
 */
#include "installer/reverse_proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::installer {
namespace {

// These texts are written out again rather than shared with the implementation, so a change of
// wording there fails here.
constexpr std::string_view kBadPath = "proxy path must be / or a URL prefix such as /api/";
constexpr std::string_view kNoSlash = "proxy prefixes must end with /";
constexpr std::string_view kManaged = "ACME and error page paths are managed by yolVanex";
constexpr std::string_view kBadUpstream =
    "upstream must be an HTTP loopback address such as http://127.0.0.1:8080";
// The three escaped bytes are the UTF-8 en dash. The literal is split after them because a
// hexadecimal escape takes in as many hex digits as follow, and "65535" would become part of it.
constexpr std::string_view kBadAddress =
    "use a loopback IP and port 1024\xE2\x80\x93"
    "65535, excluding the panel port 8090";

// A row that breaks several rules expects the text of the first one, so moving a check in the
// implementation can fail a row even if the same settings stay refused.
TEST(ValidateReverseProxyTest, AppliesTheRulesInOrder) {
  struct Case {
    bool enabled;
    std::string_view path;
    std::string_view upstream;
    // Doubles as the switch between the two kinds of row: with empty text the loop expects
    // success, otherwise exactly this message.
    std::string_view error;  // empty: valid
  };
  const Case cases[] = {
      {true, "/", "http://127.0.0.1:3000", ""},
      {true, "/", "http://127.1.2.3:3000", ""},
      {true, "/", "http://[::1]:3000", ""},
      {true, "/", "HTTP://127.0.0.1:3000", ""},
      {true, "/api/", "http://127.0.0.1:3000/", ""},
      {true, "/a-b_C/9/", "http://127.0.0.1:1024", ""},
      {true, "/", "http://127.255.255.254:65535", ""},
      {true, "/", "http://[::ffff:127.0.0.1]:3000", ""},
      {true, "/", "http://[0:0:0:0:0:0:0:1]:3000", ""},
      // A bare "?" or "#" carries no query or fragment.
      {true, "/", "http://127.0.0.1:3000?", ""},
      {true, "/", "http://127.0.0.1:3000#", ""},
      // Disabled without an upstream: whatever the path.
      {false, "bad path", "", ""},
      {false, "", "", ""},
      // Rule 2: the characters, the leading slash, no "//".
      {true, "/.well-known/acme-challenge/", "http://127.0.0.1:3000", kBadPath},
      {true, "//api/", "http://127.0.0.1:3000", kBadPath},
      {true, "api/", "http://127.0.0.1:3000", kBadPath},
      {true, "", "http://127.0.0.1:3000", kBadPath},
      {true, "/a b/", "http://127.0.0.1:3000", kBadPath},
      {true, "/api/\n", "http://127.0.0.1:3000", kBadPath},
      // Rule 3.
      {true, "/api", "http://127.0.0.1:3000", kNoSlash},
      // Disabled settings with an upstream go through every rule.
      {false, "/api", "http://127.0.0.1:3000", kNoSlash},
      // Rule 4: a plain prefix test.
      {true, "/__yol_errors/", "http://127.0.0.1:3000", kManaged},
      {true, "/__yol_errorsx/", "http://127.0.0.1:3000", kManaged},
      // Rule 5: the URL's shape.
      {true, "/", "", kBadUpstream},
      {true, "/", "https://127.0.0.1:3000", kBadUpstream},
      {true, "/", "http://127.0.0.1:3000/app", kBadUpstream},
      {true, "/", "http://127.0.0.1:3000?x=1", kBadUpstream},
      {true, "/", "http://127.0.0.1:3000#f", kBadUpstream},
      {true, "/", "http://u@127.0.0.1:3000", kBadUpstream},
      {true, "/", "http://@127.0.0.1:3000", kBadUpstream},
      {true, "/", "http:127.0.0.1:3000", kBadUpstream},
      {true, "/", "127.0.0.1:3000", kBadUpstream},
      {true, "/", "//127.0.0.1:3000", kBadUpstream},
      {true, "/", ":8090", kBadUpstream},
      {true, "/", "http://127.0.0.1:3x", kBadUpstream},
      {true, "/", "http://127.0.0.1 :3000", kBadUpstream},
      {true, "/", "http://127.0.0.%31:3000", kBadUpstream},
      {true, "/", "http://[127.0.0.1]:3000", kBadUpstream},
      {true, "/", "http://[::1:3000", kBadUpstream},
      {true, "/", "http://127.0.0.1:3000/%zz", kBadUpstream},
      {true, "/", "http://127.0.0.1:3000\r\n", kBadUpstream},
      {false, "/", "ftp://127.0.0.1:3000", kBadUpstream},
      // Rule 6: a loopback IP literal and an allowed port.
      {true, "/", "http://localhost:3000", kBadAddress},
      {true, "/", "http://10.0.0.1:3000", kBadAddress},
      {true, "/", "http://[::2]:3000", kBadAddress},
      {true, "/", "http://127.0.0.1:8090", kBadAddress},
      {true, "/", "http://127.0.0.1:08090", kBadAddress},
      {true, "/", "http://127.0.0.1:1023", kBadAddress},
      {true, "/", "http://127.0.0.1:80", kBadAddress},
      {true, "/", "http://127.0.0.1:65536", kBadAddress},
      {true, "/", "http://127.0.0.1:99999999999999999999", kBadAddress},
      {true, "/", "http://127.0.0.1", kBadAddress},
      {true, "/", "http://127.0.0.1:", kBadAddress},
      {true, "/", "http://127.0.0.01:3000", kBadAddress},
      {true, "/", "http://::1:3000", kBadAddress},
      {true, "/", "http://[::1%25lo]:3000", kBadAddress},
      {true, "/", "http://[::1]", kBadAddress},
  };
  for (const Case& c : cases) {
    // The assertions below are shared by the whole table, so this adds the row's settings to a
    // failure message.
    SCOPED_TRACE(::testing::Message() << c.enabled << " " << c.path << " " << c.upstream);
    auto st = ValidateReverseProxy(c.enabled, c.path, c.upstream);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Guards the error() call that follows. A failed ASSERT leaves the test function, so the
      // rows after it do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The snippet refuses with the very same error.
      auto snippet = ReverseProxyConfig(c.enabled, c.path, c.upstream);
      // Needed before error() is read, just as for the validation result above.
      ASSERT_FALSE(snippet);
      EXPECT_EQ(snippet.error().message(), c.error);
    }
  }
}

TEST(ReverseProxyConfigTest, WritesTheSnippetNamedAfterTheAuthority) {
  // printf '%s' '127.0.0.1:3000' | sha256sum
  auto snippet = ReverseProxyConfig(true, "/api/", "http://127.0.0.1:3000");
  ASSERT_TRUE(snippet) << snippet.error().message();
  // Compared as a whole, so indentation, order and the final newline are fixed too. The name holds
  // the first 32 of the 64 hex digits that the command above prints, and it must be the same in
  // the extprocessor and handler lines.
  EXPECT_EQ(*snippet,
            "# yolvanex reverse proxy; request paths are preserved\n"
            "extprocessor yol_proxy_54e9cbfb5e6b16c5220a7468c86164b0 {\n"
            " type proxy\n"
            " address 127.0.0.1:3000\n"
            " maxConns 100\n"
            " initTimeout 60\n"
            " retryTimeout 0\n"
            " respBuffer 0\n"
            "}\n"
            "context /api/ {\n"
            " type proxy\n"
            " handler yol_proxy_54e9cbfb5e6b16c5220a7468c86164b0\n"
            " addDefaultCharset off\n"
            "}\n");

  // printf '%s' '[::1]:3000' | sha256sum
  auto v6 = ReverseProxyConfig(true, "/", "http://[::1]:3000/");
  ASSERT_TRUE(v6) << v6.error().message();
  // The brackets stay in both the address and the hashed text, while the URL's final slash is in
  // neither.
  EXPECT_NE(v6->find("extprocessor yol_proxy_8d59a2581124dff82a3de466235edfe3 {\n"
                     " type proxy\n"
                     " address [::1]:3000\n"),
            std::string::npos)
      << *v6;
  EXPECT_NE(v6->find("context / {\n"), std::string::npos) << *v6;
}

TEST(ReverseProxyConfigTest, OneUpstreamHasOneProcessorNameInEveryWebsite) {
  auto first = ReverseProxyConfig(true, "/", "http://127.0.0.1:3000");
  // Differs from the first call in path, in the scheme's case and in the final slash. None of
  // these is part of the authority, so the hashed text is the same.
  auto second = ReverseProxyConfig(true, "/app/", "HTTP://127.0.0.1:3000/");
  ASSERT_TRUE(first && second);
  const std::string name = ReverseProxyProcessorName("127.0.0.1:3000");
  EXPECT_EQ(name, "yol_proxy_54e9cbfb5e6b16c5220a7468c86164b0");
  // Searching for the handler line with its newline shows that the context refers to the full
  // name, not to a longer one that starts alike.
  EXPECT_NE(first->find(" handler " + name + "\n"), std::string::npos);
  EXPECT_NE(second->find(" handler " + name + "\n"), std::string::npos);
}

TEST(ReverseProxyConfigTest, DisabledSettingsGiveTheCommentLine) {
  // Two ways to the same line: "bad path" has no upstream and skips the rules, while the second
  // pair passes them all and is then found disabled. The first element spells out the pair type,
  // and the second converts to it.
  for (auto [path, upstream] : {std::pair<std::string_view, std::string_view>{"bad path", ""},
                                {"/api/", "http://127.0.0.1:3000"}}) {
    auto snippet = ReverseProxyConfig(false, path, upstream);
    ASSERT_TRUE(snippet) << snippet.error().message();
    EXPECT_EQ(*snippet, "# yolvanex reverse proxy disabled\n");
  }
}

TEST(ReverseProxyTest, JsonKeysAndDefaults) {
  ReverseProxy proxy;
  // A default proxy is off and covers the whole site, but has no upstream, so switching it on
  // alone does not make it valid.
  EXPECT_EQ(proxy, (ReverseProxy{false, "/", ""}));
  core::JsonFields fields;
  BindReverseProxy(fields, proxy);
  // "Enabled" must reach the lower-case key, so decoding ignores case here. "path" is absent and
  // has to keep its default "/".
  ASSERT_TRUE(fields.Decode(R"({"Enabled":true,"upstream":"http://127.0.0.1:3000"})"));
  EXPECT_EQ(proxy, (ReverseProxy{true, "/", "http://127.0.0.1:3000"}));
  core::Json out = proxy;
  // Comparing the dumped text fixes the spelling and the order of the keys as well as the values.
  EXPECT_EQ(out.dump(), R"({"enabled":true,"path":"/","upstream":"http://127.0.0.1:3000"})");
}

}  // namespace
}  // namespace yolvanex::installer
