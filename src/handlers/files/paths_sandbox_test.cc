// Item ids resolved by the three kinds of file manager over a real site tree
// at the fixed sites root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handlers/files/handlers.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;

constexpr char kSites[] = "/srv/yolvanex/sites";
const std::string kSite = std::string(kSites) + "/a.example";
const std::string kDocs = kSite + "/public_html";

class FilesResolutionTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    for (const char* dir : {"public_html/etc", "public_html/tmp", "private", "etc", "logs", "tmp",
                            ".yol-error-pages"}) {
      fs::create_directories(kSite + "/" + dir);
    }
    std::ofstream(kDocs + "/index.php") << "<?php";
    std::ofstream(kSite + "/logs/x") << "log";
    fs::create_directory_symlink("/etc", kDocs + "/link");
  }
};

TEST_F(FilesResolutionTest, IdsResolveInsideTheRootOrAreRefused) {
  const FilesHandler sites{.RootDir = kSites};
  const FilesHandler home{.RootDir = kSite + "/", .SiteHome = true};
  const FilesHandler docs{.RootDir = kDocs};
  const std::string outside = "path outside root directory";
  const std::string managed = "managed website directory is protected";
  const std::string unsafe = "symlinks and unreadable paths are not allowed";
  struct Case {
    const FilesHandler* h;
    std::string id;
    std::string want;  // a path, or an error text
  };
  const std::vector<Case> cases = {
      // The root, however it is written.
      {&sites, "", kSites},
      {&sites, ".", kSites},
      {&sites, "/", kSites},
      {&sites, " / ", kSites},
      {&home, "", kSite},
      // Spellings of one item; blanks are trimmed as Unicode white space.
      {&sites, "a.example\\public_html", kDocs},
      {&sites, "/a.example", kSite},
      {&sites, "a.example/", kSite},
      {&sites, "\u00a0a.example\u3000", kSite},
      {&sites, "//etc/passwd", std::string(kSites) + "/etc/passwd"},
      // Climbing out, and climbing back in.
      {&sites, "../x", outside},
      {&sites, "a.example/../../x", outside},
      {&docs, "..", outside},
      {&sites, "a.example/public_html/../private", kSite + "/private"},
      // Folders host provisioning keeps, by kind of root.
      {&sites, "a.example/etc", managed},
      {&sites, "a.example/logs/x", managed},
      {&sites, "a.example/.yol-error-pages", managed},
      {&sites, "a.example/tmp", managed},
      {&sites, "a.example/public_html/etc", kDocs + "/etc"},
      {&home, "tmp", managed},
      {&home, "tmp/x", managed},
      {&home, "logs", managed},
      {&home, "public_html/tmp", kDocs + "/tmp"},
      {&docs, "tmp", kDocs + "/tmp"},
      {&docs, "etc", kDocs + "/etc"},
      // What is not there yet resolves; links and what lies below a file do not.
      {&docs, "new.txt", kDocs + "/new.txt"},
      {&sites, "b.example/public_html", std::string(kSites) + "/b.example/public_html"},
      {&docs, "index.php/x", unsafe},
      {&docs, "link", unsafe},
      {&docs, "link/passwd", unsafe},
      {&sites, "a.example/public_html/link/x/y", unsafe},
      // A NUL would cut the path short in a system call.
      {&docs, std::string("index.php\0/x", 12), unsafe},
      {&docs, std::string("x\0", 2), unsafe},
  };
  for (const Case& c : cases) {
    auto got = c.h->resolvePathFromID(c.id);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.h->RootDir << " id " << c.id;
  }
}

}  // namespace
}  // namespace yolvanex::handlers
