// Failure sentences and recovery advice for failed components.

#include "handlers/installer/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yolvanex::handlers {
namespace {

// Checks the failure sentence and the recovery advice for failed components by passing literal
// error texts and comparing the results exactly. The table test fixes which category wins when a
// text could fit more than one, the next pins one category's wording and JSON shape, and the last
// covers the order of sources for the sentence. The web server command list here is shared by the
// table rows that expect it.
const std::vector<std::string> kWebServerCommands = {
    "sudo /usr/local/lsws/bin/openlitespeed -t", "sudo systemctl status lshttpd lsws --no-pager -l",
    "sudo journalctl -u lshttpd -u lsws -n 80 --no-pager"};

// Rows depend on both arguments: the same lsws restart error gives service_configuration for
// openlitespeed but unknown for mariadb.
TEST(ComponentRecoveryTest, FirstMatchingCategoryInOrderDecides) {
  struct Case {
    std::string component, error, category;
    // Left out of a row, this is an empty vector, so that row asserts that no commands are
    // offered.
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"redis", "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812",
       "package_lock"},
      // Tested before "interrupted", which "timed out" alone gives.
      {"redis", "failed to fetch: connection timed out", "repository_access"},
      {"redis", "wait for redis: timed out", "interrupted"},
      {"redis", "cancelled by master supervisor", "interrupted"},
      // Tested before "permissions".
      {"mariadb", "sudo: a password is required; open /etc/x: permission denied",
       "worker_privileges"},
      {"postgresql", "open system.db: unable to open database file", "permissions"},
      {"redis",
       "write /var/lib/redis/dump.rdb: No space left on device",
       "disk_space",
       {"df -h", "df -i"}},
      {"redis",
       "Dpkg was interrupted, you must manually run 'dpkg --configure -a'",
       "package_state",
       {"sudo dpkg --audit"}},
      {"redis", "NO_PUBKEY 0123456789ABCDEF", "repository_trust"},
      {"pureftpd", "bind 0.0.0.0:21: Address already in use", "port_conflict", {"sudo ss -ltnp"}},
      {"openlitespeed", "systemctl restart lsws failed: exit status 1", "service_configuration",
       kWebServerCommands},
      {"mariadb", "systemctl restart lsws failed: exit status 1", "unknown"},
      {"openlitespeed", "", "unknown", kWebServerCommands},
      {"redis", "", "unknown"},
      {"redis", "No supported real installer", "unknown"},
  };
  for (const Case& c : cases) {
    const installerRecovery r = componentRecovery(c.component, c.error);
    EXPECT_EQ(r.Category, c.category) << c.component << ": " << c.error;
    EXPECT_EQ(r.Commands, c.commands) << c.component << ": " << c.error;
    // Checked for unknown as well, so even an empty error text must yield two steps and a summary.
    EXPECT_EQ(r.Actions.size(), 2u) << c.error;
    EXPECT_FALSE(r.Summary.empty()) << c.error;
  }
}

TEST(ComponentRecoveryTest, AdviceTextsAndTheirJSON) {
  // A short text without dpkg or a path is enough to reach the lock advice.
  const installerRecovery lock = componentRecovery("redis", "lock is held");
  EXPECT_EQ(lock.Summary, "Another package operation may be holding the package manager lock.");
  EXPECT_EQ(lock.Actions,
            (std::vector<std::string>{"Wait for the other package operation to finish; do not "
                                      "delete lock files or interrupt it.",
                                      "Then use Retry Failed / Unfinished."}));
  // The exact dump pins the key order and shows that an empty command list leaves the key out
  // instead of writing an empty array.
  EXPECT_EQ(core::Json(lock).dump(),
            R"({"category":"package_lock","summary":"Another package operation may be holding )"
            R"(the package manager lock.","actions":["Wait for the other package operation to )"
            R"(finish; do not delete lock files or interrupt it.","Then use Retry Failed / )"
            R"(Unfinished."]})");
  // A quota message gets the same two df commands as a full device.
  EXPECT_EQ(core::Json(componentRecovery("redis", "df says: disk quota exceeded"))["commands"],
            core::Json::parse(R"(["df -h","df -i"])"));
}

TEST(ComponentFailureMessageTest, ErrorTextThenOutputThenAPlainStatement) {
  // With an error text present, the exit code 4 and the output "tail" leave no trace; only the
  // surrounding whitespace is trimmed.
  EXPECT_EQ(componentFailureMessage("redis", 4, "  redis: boom \n", "tail"), "redis: boom");
  // An error text of just a space and a tab counts as none, so the trimmed output is used,
  // prefixed with the component and exit code.
  EXPECT_EQ(componentFailureMessage("redis", 4, " \t", "\n install-worker: x \n"),
            "redis worker failed (exit 4): install-worker: x");
  EXPECT_EQ(componentFailureMessage("redis", -1, "   ", ""),
            "redis worker stopped (exit -1) without reporting an error. Inspect the installer "
            "log and worker process details before retrying.");
}

}  // namespace
}  // namespace yolvanex::handlers
