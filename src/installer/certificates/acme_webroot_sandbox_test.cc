// The ACME webroot of a site on a sandboxed host, checked with the real
// getfacl and setfacl, and against a site owner who swaps links in.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "installer/certificates/acme_webroot.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the line through a shell and returns what it printed. A non-zero exit status fails the test
// but still returns the text, so the caller's own comparison also shows what the command said.
std::string Output(const std::string& line) {
  std::string out;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << line;
  return out;
}

// The header is left out because it names the file and its owner, which would make two directories
// with equal ACLs compare unequal. Numeric ids keep the text independent of the user database, and
// the redirection puts getfacl's error messages into the compared text.
std::string Acl(const std::string& path) {
  return Output("getfacl --omit-header --absolute-names --numeric " + path + " 2>&1");
}

// Uses lstat, so a symbolic link is reported as itself and never as the directory it points to.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

class ACMEWebrootTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Cases may share one sandbox when the binary is run by hand.
    for (const char* dir :
         {"/home/bob", "/srv/yolvanex/sites", "/srv/yolvanex/target", "/srv/yolvanex/twin"}) {
      fs::remove_all(dir);
    }
  }
};

TEST_F(ACMEWebrootTest, EtcGetsRootAndTheWebServerEntryAsSetfaclGivesIt) {
  // Whatever the site's etc held before, its ACL ends as the real setfacl
  // leaves a twin with the same start.
  const struct {
    // Shown by SCOPED_TRACE, so that a failure names its case.
    const char* name;
    const char* acl_before;  // setfacl -m text, or empty
  } cases[] = {
      {"plain", ""},
      {"other named user", "u:1000:rwx"},
      {"earlier entry replaced", "u:www-data:rw-,g:1234:r--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string site = "/srv/yolvanex/sites/a.example";
    fs::remove_all(site);
    fs::remove_all("/srv/yolvanex/twin");
    fs::create_directories(site + "/public_html");
    fs::create_directories(site + "/etc");
    fs::create_directories("/srv/yolvanex/twin");
    // The site's etc and the twin start out identical. The chmod comes before setfacl because on a
    // directory that already has an extended ACL it would change the mask instead of the owning
    // group's entry.
    for (const std::string& dir : {site + "/etc", std::string("/srv/yolvanex/twin")}) {
      ASSERT_EQ(chown(dir.c_str(), 1000, 1234), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
      if (*c.acl_before) Output(std::string("setfacl -m ") + c.acl_before + " " + dir);
    }
    // The twin takes the steps openACMEWebroot takes, with the grant last. In the "u:1000:rwx"
    // case, chmod 0750 cuts the mask to r-x, and the setfacl after it recomputes the mask from the
    // entries, back to rwx. The other order would leave r-x and a different ACL to compare with.
    ASSERT_EQ(chown("/srv/yolvanex/twin", 0, 1234), 0);
    ASSERT_EQ(chmod("/srv/yolvanex/twin", 0750), 0);
    Output("setfacl -m u:www-data:--x /srv/yolvanex/twin");

    auto webroot = prepareACME(site + "/public_html");
    ASSERT_TRUE(webroot) << webroot.error().message();
    EXPECT_EQ(*webroot, site + "/etc/acme");

    struct stat etc = Stat(site + "/etc");
    EXPECT_EQ(etc.st_uid, 0u);
    // The group set above must survive, since only the owner of etc is changed.
    EXPECT_EQ(etc.st_gid, 1234u);
    EXPECT_EQ(Acl(site + "/etc"), Acl("/srv/yolvanex/twin"));
    // The newline right after --x matters: getfacl appends an "#effective:" note to an entry that
    // the mask restricts, so this match also proves that the search right is in force.
    EXPECT_THAT(Output("getfacl --omit-header --absolute-names " + site + "/etc"),
                HasSubstr("user:www-data:--x\n"));
    for (const std::string dir :
         {"/etc/acme", "/etc/acme/.well-known", "/etc/acme/.well-known/acme-challenge"}) {
      struct stat st = Stat(site + dir);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_uid, 0u) << dir;
      EXPECT_EQ(st.st_gid, 0u) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
  }
}

// Each case puts one link at a different depth, from above the site directory down to the last
// challenge element, and expects the refusal to name that very element.
TEST_F(ACMEWebrootTest, PlantedLinksAreRefusedAndNeverFollowed) {
  const std::string target = "/srv/yolvanex/target";
  const struct {
    const char* link;  // replaced by a link to the target
    const char* root;  // the document root
  } cases[] = {
      {"/home/bob/sites/b.example/etc", "/home/bob/sites/b.example/public_html"},
      {"/home/bob/sites/b.example/etc/acme", "/home/bob/sites/b.example/public_html"},
      {"/home/bob/sites/b.example/etc/acme/.well-known/acme-challenge",
       "/home/bob/sites/b.example/public_html"},
      {"/home/bob/sites", "/home/bob/sites/b.example/public_html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all("/home/bob");
    fs::remove_all(target);
    fs::create_directories("/home/bob/sites/b.example/public_html");
    fs::create_directories("/home/bob/sites/b.example/etc/acme/.well-known");
    // Gives the link to sites a complete b.example behind it, so following it would succeed and
    // the refusal can only come from the link itself.
    fs::create_directories(target + "/b.example/public_html");
    ASSERT_EQ(chmod(target.c_str(), 0700), 0);
    fs::remove_all(c.link);
    // A link in place of sites stands one level higher than the others, so it points at the target
    // itself, which holds b.example; the others point straight at b.example.
    fs::create_symlink(fs::path(c.link).filename() == "sites" ? target : target + "/b.example",
                       c.link);

    auto webroot = prepareACME(c.root);
    ASSERT_FALSE(webroot);
    EXPECT_EQ(webroot.error().message(), std::string("unsafe directory ancestor: ") + c.link);
    EXPECT_EQ(Stat(target).st_mode & 07777, 0700u);
    // A followed link at sites would leave an etc here, and a followed link at etc would leave an
    // acme beside it.
    EXPECT_FALSE(fs::exists(target + "/b.example/etc"));
    EXPECT_FALSE(fs::exists(target + "/b.example/acme"));
    EXPECT_FALSE(fs::exists(target + "/acme"));
  }
}

TEST_F(ACMEWebrootTest, ALinkSwappedInDuringTheCallsNeverReachesItsTarget) {
  const std::string site = "/home/bob/sites/b.example";
  const std::string target = "/srv/yolvanex/target";
  fs::create_directories(site + "/public_html");
  // The real directory waits under a second name while etc starts as the link, so one exchange of
  // the two names turns etc from link into directory and the next turns it back.
  fs::create_directories(site + "/etc-real");
  fs::create_directories(target);
  ASSERT_EQ(chown(site.c_str(), 1000, 1000), 0);
  ASSERT_EQ(chmod(target.c_str(), 0700), 0);
  const std::string acl_before = Acl(target);
  fs::create_symlink(target, site + "/etc");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = site + "/etc", b = site + "/etc-real";
    while (!stop.load(std::memory_order_relaxed)) {
      // The exchange is atomic, so etc exists at every moment. Two plain renames would leave a gap
      // in which the call under test could create a new etc of its own.
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  // The calls start once the swapper runs, so they race it even where the
  // two threads share one core.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (swaps.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  int refused = 0;
  int done = 0;
  // Either outcome is right for a single call, depending on what etc was when it was opened; a
  // refusal must still name etc.
  for (int i = 0; i < 200; ++i) {
    auto webroot = prepareACME(site + "/public_html");
    if (webroot) {
      ++done;
    } else {
      ++refused;
      EXPECT_EQ(webroot.error().message(), "unsafe directory ancestor: " + site + "/etc");
    }
  }
  stop = true;
  // The names have to stand still before the checks below look at them.
  swapper.join();

  struct stat st = Stat(target);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Catches a www-data entry granted through the link, which the owner and mode checks might not
  // show.
  EXPECT_EQ(Acl(target), acl_before);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(refused + done, 200);
  // Whichever name the real directory ends under, it was done in place.
  if (done > 0) {
    // An odd number of exchanges leaves the real directory at etc, an even number leaves it at
    // etc-real.
    const std::string real = fs::is_symlink(site + "/etc") ? site + "/etc-real" : site + "/etc";
    EXPECT_TRUE(fs::is_directory(real + "/acme/.well-known/acme-challenge"));
    EXPECT_THAT(Acl(real), HasSubstr("user:33:--x"));
  }
  // Without a single exchange the loop above raced nothing, and its result would prove nothing.
  EXPECT_GT(swaps.load(), 0);
  RecordProperty("swaps", swaps.load());
  RecordProperty("refused", refused);
  RecordProperty("done", done);
}

}  // namespace
}  // namespace yolvanex::installer
