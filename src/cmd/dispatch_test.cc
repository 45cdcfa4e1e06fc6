/*
 * Feeds tables of program names and arguments to ChooseRoute and compares the whole Route, so both
 * the command and the arguments left for it are checked. No command is run.
 */
#include "cmd/dispatch.h"

#include <gtest/gtest.h>

namespace yolvanex::cmd {
namespace {

using C = Command;

TEST(ChooseRoute, FirstArgument) {
  struct Case {
    Args args;
    Route want;
  };
  // Extra arguments are kept even for commands that Run calls without any, as in the "-v" row.
  // "PORT" shows that command words, unlike link names, are case-sensitive.
  const Case cases[] = {
      {{}, {C::kServe, {}}},
      {{"--version"}, {C::kVersion, {}}},
      {{"-v", "x"}, {C::kVersion, {"x"}}},
      {{"--help"}, {C::kHelp, {}}},
      {{"-h"}, {C::kHelp, {}}},
      {{"serve", "--port", "9000"}, {C::kServe, {"--port", "9000"}}},
      {{"daemon"}, {C::kServe, {}}},
      // Any other word is the daemon's, and so are flags.
      {{"--port", "9000"}, {C::kServe, {"--port", "9000"}}},
      {{"foo", "--port", "9000"}, {C::kServe, {"foo", "--port", "9000"}}},
      {{"PORT", "2053"}, {C::kServe, {"PORT", "2053"}}},
      {{"fix-port", "2053", "x"}, {C::kPort, {"2053", "x"}}},
      {{"change-port"}, {C::kPort, {}}},
      {{"passwd", "secret"}, {C::kAdminpass, {"secret"}}},
      {{"change-password"}, {C::kAdminpass, {}}},
      {{"creds"}, {C::kShowCreds, {}}},
      {{"initial-password", "x"}, {C::kShowCreds, {"x"}}},
      {{"install-worker", "/s", "7", "php", "/d"}, {C::kInstallWorker, {"/s", "7", "php", "/d"}}},
      {{"verify-component", "php"}, {C::kVerifyComponent, {"php"}}},
  };
  for (const auto& c : cases) {
    // An empty argument list has no front() to name the row by.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    // The base name "yolvanex" is not a link name, so the arguments alone decide here.
    EXPECT_EQ(ChooseRoute("/usr/local/bin/yolvanex", c.args), c.want);
  }
}

TEST(ChooseRoute, LinkNamesWinOverTheFirstArgument) {
  struct Case {
    std::string argv0;
    Route want;
  };
  // The same arguments in each row show which rule won: a link name keeps both, while otherwise
  // "--help" is consumed as the command word and only "x" remains.
  const Args args = {"--help", "x"};
  // U+0130 is folded to "i", which makes that row "initial-password". "creds" is a command word
  // but not a link name, so it falls to the first argument.
  const Case cases[] = {
      {"/usr/local/sbin/adminPass", {C::kAdminpass, args}},
      {"yolvanex-adminpass", {C::kAdminpass, args}},
      {"/x/Yolvanex-Port.exe", {C::kPort, args}},
      {"panel-port", {C::kPort, args}},
      {"yolvanex-chport", {C::kPort, args}},
      {"SHOW-CREDS", {C::kShowCreds, args}},
      {"admin-creds", {C::kShowCreds, args}},
      {"yolvanex-creds", {C::kShowCreds, args}},
      {"\u0130nitial-password", {C::kShowCreds, args}},
      {"yolvanex-password", {C::kShowCreds, args}},
      // Not link names: the first argument decides.
      {"yolvanex-port.EXE", {C::kHelp, {"x"}}},
      {"yolvanex-port.exe.exe", {C::kHelp, {"x"}}},
      {"/usr/local/bin/yolvanex", {C::kHelp, {"x"}}},
      {"creds", {C::kHelp, {"x"}}},
      {".exe", {C::kHelp, {"x"}}},
      {"", {C::kHelp, {"x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(ChooseRoute(c.argv0, args), c.want);
  }
}

}  // namespace
}  // namespace yolvanex::cmd
