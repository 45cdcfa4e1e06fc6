/*
 * Checks how the serve command turns arguments and environment variables into its settings. The
 * two parsing tests go through the Parse helper, which supplies fixed defaults and captures the
 * error stream in memory, so results do not depend on the environment's port or secret. The last
 * test calls ServeFlagDefaults directly and sets and unsets process variables around its checks.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "cmd/serve_flags.h"

namespace yolvanex::cmd {
namespace {

// Parses `args` over fixed defaults; `out` receives what went to the
// error stream.
std::optional<ServeFlags> Parse(const Args& args, int* code, std::string* out = nullptr) {
  ServeFlags defaults;
  defaults.port = "8090";
  defaults.jwt_secret = "env-secret";
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = ::open_memstream(&buf, &len);
  auto flags = ParseServeFlags(args, defaults, err, code);
  // open_memstream brings buf and len up to date on a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the caller, which frees it after the copy.
  std::fclose(err);
  if (out != nullptr) *out = std::string(buf, len);
  ::free(buf);
  return flags;
}

TEST(ServeFlagsTest, GoFlagSyntax) {
  struct Case {
    Args args;
    std::string port;
    bool tls;
    std::string cert;
  };
  const Case cases[] = {
      {{}, "8090", true, ""},
      {{"-port", "9000"}, "9000", true, ""},
      {{"--port=9000"}, "9000", true, ""},
      {{"--port", "-5"}, "-5", true, ""},  // a value may begin with "-"
      {{"-tls=false"}, "8090", false, ""},
      {{"--tls=0", "--tls"}, "8090", true, ""},
      // A switch takes no separate value: "false" ends the flags.
      {{"--tls", "false", "--port", "1"}, "8090", true, ""},
      {{"--tls-cert", "a.crt", "rest", "--port", "1"}, "8090", true, "a.crt"},
      {{"--", "--port", "1"}, "8090", true, ""},
      {{"-", "--port", "1"}, "8090", true, ""},
  };
  for (const Case& c : cases) {
    int code = -1;
    auto flags = Parse(c.args, &code);
    ASSERT_TRUE(flags) << testing::PrintToString(c.args);
    EXPECT_EQ(flags->port, c.port) << testing::PrintToString(c.args);
    EXPECT_EQ(flags->tls, c.tls) << testing::PrintToString(c.args);
    EXPECT_EQ(flags->tls_cert, c.cert) << testing::PrintToString(c.args);
  }
}

TEST(ServeFlagsTest, HelpAndErrors) {
  struct Case {
    Args args;
    int code;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of serve:"},
      {{"--help"}, 0, "Usage of serve:"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--port"}, 2, "flag needs an argument: -port"},
      {{"--tls=maybe"}, 2, "invalid boolean value \"maybe\" for -tls: parse error"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a parse that leaves the code unset fails the check
    // below.
    int code = -1;
    std::string out;
    EXPECT_FALSE(Parse(c.args, &code, &out));
    EXPECT_EQ(code, c.code) << c.args[0];
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
    // The list of flags follows help and errors alike. Finding the port's default in it shows that
    // defaults are printed, so the missing secret is really held back.
    EXPECT_NE(out.find("  -tls-key string\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(default \"8090\")"), std::string::npos) << out;
    EXPECT_EQ(out.find("env-secret"), std::string::npos) << "the secret must not be shown";
  }
}

TEST(ServeFlagsTest, DefaultsFromTheEnvironment) {
  ::unsetenv("YOLVANEX_PORT");
  EXPECT_EQ(ServeFlagDefaults("NATIVE").port, "8090");
  // While YOLVANEX_PORT is unset the argument picks the port; once set, the variable wins, as 7000
  // does over 2053 below.
  EXPECT_EQ(ServeFlagDefaults("CYBERPANEL").port, "2053");
  ::setenv("YOLVANEX_PORT", "7000", 1);
  EXPECT_EQ(ServeFlagDefaults("CYBERPANEL").port, "7000");
  ::unsetenv("YOLVANEX_PORT");

  // Words such as "no" and "off" do not turn TLS off; "0" and "false" do, the latter in capitals
  // too.
  for (const auto& [value, tls] : {std::pair{"0", false},
                                   {"false", false},
                                   {"FALSE", false},
                                   {"no", true},
                                   {"off", true},
                                   {"", true}}) {
    ::setenv("YOLVANEX_TLS", value, 1);
    EXPECT_EQ(ServeFlagDefaults("NATIVE").tls, tls) << value;
  }
  ::unsetenv("YOLVANEX_TLS");
}

}  // namespace
}  // namespace yolvanex::cmd
