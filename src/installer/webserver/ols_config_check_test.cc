/*
 * Tests the OpenLiteSpeed configuration check against a sandboxed server binary with prepared
 * answers. One test runs a table of outputs and exit codes and compares the full error text; the
 * other passes a context that has already ended.
 */
#include "installer/webserver/ols_config_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

const std::string kServer(kOpenLiteSpeedBinary);

class ValidateOLSTest : public sandbox::SandboxTest {};

TEST_F(ValidateOLSTest, PassesOnlyOnSuccessWithoutErrorLines) {
  struct Case {
    std::string name;
    sandbox::FakeAnswer answer;
    std::string want;  // empty: the check passes
  };
  // The second case exits with success and has its marker on stderr alone, so it fails only if
  // both streams are searched.
  const std::vector<Case> cases = {
      {"clean", {.out = "[NOTICE] Loading configuration\n"}, ""},
      {"error line despite success",
       {.out = "[NOTICE] ok\n", .err = "2026-01-01 [error] bad vhost\n"},
       "OpenLiteSpeed configuration check failed: <nil>\n[NOTICE] ok\n2026-01-01 [error] bad "
       "vhost\n"},
      {"error line in any case",
       {.out = "[Error] x\n"},
       "OpenLiteSpeed configuration check failed: <nil>\n[Error] x\n"},
      {"failing status",
       {.err = "bad\n", .exit_code = 1},
       "OpenLiteSpeed configuration check failed: exit status 1\nbad\n"},
  };
  for (const Case& c : cases) {
    // Each round expects exactly one recorded call, so calls of earlier rounds must not count.
    sandbox::Reset();
    sandbox::Answer(kServer, c.answer);
    core::Status got = validateOLS(core::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got ? "passed" : got.error().message(), c.want) << c.name;
    }
    auto calls = sandbox::Calls(kServer);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_THAT(calls[0].Args(), ::testing::ElementsAre("-t")) << c.name;
  }
}

TEST_F(ValidateOLSTest, EndsWithTheCallersContext) {
  core::Context ctx = core::Context::Background().WithCancel();
  // Cancelled before the check starts, so the empty call list below shows that the server was not
  // run.
  ctx.Cancel();
  core::Status got = validateOLS(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "OpenLiteSpeed configuration check failed: context canceled\n");
  EXPECT_TRUE(sandbox::Calls(kServer).empty());
}

}  // namespace
}  // namespace yolvanex::installer
