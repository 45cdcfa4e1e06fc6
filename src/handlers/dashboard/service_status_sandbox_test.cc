// The service status probe on a sandboxed host: the service manager, ufw and
// certbot are recording fakes, PHP runtimes are files under /opt/yolvanex and
// a socket the test listens on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "core/fd.h"
#include "core/files.h"
#include "handlers/dashboard/service_status.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kUfw = "/usr/sbin/ufw";
constexpr std::string_view kCertbot = "/usr/bin/certbot";

// One unit as `systemctl show` prints it.
std::string Unit(const std::string& id, const std::string& load, const std::string& active,
                 const std::string& sub, const std::string& names = "") {
  // The block ends in one newline; the one that Shows puts between blocks completes the blank line
  // at which the parser splits.
  return "Id=" + id + "\nNames=" + (names.empty() ? id : names) + "\nLoadState=" + load +
         "\nActiveState=" + active + "\nSubState=" + sub + "\n";
}

// The service manager's answer to the one query.
void Shows(const std::vector<std::string>& units, int exit_code = 0) {
  std::string out;
  // An empty list gives empty output with exit code 0: a service manager that answers but knows no
  // unit.
  for (const std::string& u : units) out += (out.empty() ? "" : "\n") + u;
  sandbox::Answer(kSystemctl, {.args = {"show", "--no-pager"}, .out = out, .exit_code = exit_code});
}

void MakeBinary(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  // The content is never run, since the probe only checks that the path exists and is not a
  // directory.
  ASSERT_TRUE(core::WriteFile(path, "#!/bin/sh\n", 0755));
}

// Listens on the Unix socket until destroyed.
core::Fd Listen(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  core::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path is already terminated. It has to be shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // The kernel completes connections into the backlog, so the probe's connect succeeds without
  // anything calling accept.
  EXPECT_EQ(::listen(fd.get(), 4), 0) << path;
  return fd;
}

std::vector<std::string> Lines(const std::vector<serviceStatus>& list) {
  std::vector<std::string> out;
  for (const serviceStatus& s : list) {
    // Name, category and port are left out, so these tests do not check them. A typical line is:
    // redis unknown "Service manager is unavailable" configured.
    out.push_back(s.id + " " + s.status + " \"" + s.detail + "\"" +
                  (s.installed ? " installed" : "") + (s.configured ? " configured" : ""));
  }
  return out;
}

class ServiceStatusTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // The base SetUp may skip the test, and then the mode of the certbot file must be left alone;
    // TearDown makes the same check.
    if (IsSkipped()) return;
    HideCertbot(true);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The execute bit is put back so that the next user of the sandbox finds certbot runnable.
    HideCertbot(false);
  }
  // certbot off the search path: a program that cannot be run is not found.
  static void HideCertbot(bool hidden) {
    // Mode 0644 has no execute bit for anyone, so not even root can run the file.
    ASSERT_EQ(::chmod(std::string(kCertbot).c_str(), hidden ? 0644 : 0755), 0);
  }
};

TEST_F(ServiceStatusTest, WhatEachHostReports) {
  struct Case {
    std::string name;
    std::function<void()> host;
    std::vector<std::string> configured;
    std::vector<std::string> expected;
  } cases[] = {
      {"a later unit that is active wins",
       [] {
         // lsws comes first in the definition and sets "stopped"; the loop goes on because only
         // "active" ends it.
         Shows({Unit("lsws.service", "loaded", "inactive", "dead"),
                Unit("openlitespeed.service", "loaded", "active", "running")});
       },
       {},
       {"openlitespeed active \"Service active (running)\" installed"}},
      {"a unit known by an alias",
       [] {
         // All three unit names of the definition lead to this one block, so each pass of the loop
         // reads "failed" again.
         Shows({Unit("mariadb.service", "loaded", "failed", "failed",
                     "mariadb.service mysql.service mysqld.service")});
       },
       {},
       {"mariadb failed \"Service failed; check service logs\" installed"}},
      {"a not-found unit is absent",
       [] { Shows({Unit("nginx.service", "not-found", "inactive", "dead")}); },
       {"nginx"},
       {"nginx not_installed \"No service unit detected\" configured"}},
      {"a PHP runtime without unit or socket",
       [] {
         Shows({});
         // bin/php is the second candidate, tried after bin/lsphp is not found. Nothing listens on
         // the 8.3 socket, so the row stays "installed".
         MakeBinary("/opt/yolvanex/php/8.3/bin/php");
       },
       {},
       {"php83 installed \"Runtime installed; no standalone daemon detected\" installed"}},
      {"configured names of the installer",
       [] { Shows({}); },
       {"php", "mysql"},
       {"mariadb not_installed \"No service unit detected\" configured",
        "php82 not_installed \"No service unit detected\" configured"}},
      {"ufw filtering off",
       [] {
         // The unit is active although filtering is off, so the expected "stopped" can only come
         // from ufw's own answer.
         Shows({Unit("ufw.service", "loaded", "active", "exited")});
         sandbox::Answer(kUfw, {.args = {"status"}, .out = "Status: inactive\n"});
       },
       {},
       {"firewall stopped \"Firewall filtering is disabled\" installed"}},
      {"ufw filtering on",
       [] {
         Shows({Unit("ufw.service", "loaded", "active", "exited")});
         sandbox::Answer(kUfw, {.args = {"status"}, .out = "Status: active\n\nTo Action From\n"});
       },
       {},
       {"firewall active \"Firewall filtering is enabled\" installed"}},
      {"ufw cannot tell",
       [] {
         // The failed command changes the status but not the installed flag, which was set from
         // the unit.
         Shows({Unit("ufw.service", "loaded", "active", "exited")});
         sandbox::Answer(kUfw, {.args = {"status"}, .err = "ERROR: problem\n", .exit_code = 1});
       },
       {},
       {"firewall unknown \"Firewall policy could not be verified\" installed"}},
      {"no service manager",
       [] { Shows({}, 1); },
       {"redis"},
       {"redis unknown \"Service manager is unavailable\" configured"}},
      {"certbot on the search path",
       [] {
         Shows({Unit("ssh.service", "loaded", "reloading", "reload")});
         // This undoes the hiding done before each case. The certificate row is expected last,
         // after the rows from the definitions.
         HideCertbot(false);
       },
       {},
       {"ssh transitioning \"Service is reloading\" installed",
        "letsencrypt installed \"Certificate tool installed; runs on demand\" installed"}},
      {"letsencrypt configured, certbot missing",
       [] { Shows({}); },
       {"letsencrypt"},
       {"letsencrypt not_installed \"Certbot executable not found\" configured"}},
      {"nothing installed, nothing configured", [] { Shows({}); }, {}, {}},
  };
  for (const Case& c : cases) {
    // Fake answers, PHP files and certbot's mode would otherwise carry over from one case to the
    // next, so all three are reset before the case sets up its host.
    sandbox::Reset();
    fs::remove_all("/opt/yolvanex/php");
    HideCertbot(true);
    c.host();
    EXPECT_THAT(Lines(collectServiceStatus(core::Context::Background(), c.configured)),
                ElementsAreArray(c.expected))
        << c.name;
  }
}

TEST_F(ServiceStatusTest, OneServiceManagerQueryForEveryUnit) {
  Shows({});
  collectServiceStatus(core::Context::Background(), {});
  const auto calls = sandbox::Calls(kSystemctl);
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> args = calls[0].Args();
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[2], "--property=Id,Names,LoadState,ActiveState,SubState");
  // The three leading arguments are "show", "--no-pager" and the property list. The 15 fixed
  // services name 29 units and the six PHP versions four each: 29 + 24 = 53.
  EXPECT_EQ(args.size(), 3u + 53u) << "every unit of the 21 services";
  EXPECT_EQ(args[3], "lsws.service");
  EXPECT_EQ(args.back(), "php-fpm84.service");
  // An empty answer has no ufw.service block, which is the condition for asking ufw.
  EXPECT_TRUE(sandbox::Calls(kUfw).empty()) << "no ufw unit, no firewall query";
}

TEST_F(ServiceStatusTest, APHPRuntimeWhoseSocketAcceptsIsActive) {
  Shows({});
  MakeBinary("/opt/yolvanex/php/8.3/bin/lsphp");
  // The descriptor must stay alive across the probe, because closing it would make the connection
  // fail and the row fall back to "installed".
  core::Fd listening = Listen("/var/run/yolvanex/lsphp-8.3.sock");
  EXPECT_THAT(Lines(collectServiceStatus(core::Context::Background(), {"php83"})),
              ElementsAreArray({"php83 active \"PHP Unix socket is accepting connections\" "
                                "installed configured"}));
}

}  // namespace
}  // namespace yolvanex::handlers
