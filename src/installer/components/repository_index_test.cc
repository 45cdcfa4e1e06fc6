/*
 * Exercises the index download end to end against a local HTTPS server. Fetch serves one fixed
 * answer and passes along the server's CA file, so the TLS check succeeds and the result depends
 * on the answer alone. The failure cases build their own server to leave out the CA file or to end
 * the context first. Each fixture test works in a temporary directory that TearDown deletes.
 */
#include "installer/components/repository_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/https_test_server.h"

namespace yolvanex::installer {
namespace {

using ::testing::ElementsAre;
using testing::HttpAnswer;
using testing::HttpsTestServer;
using ::testing::IsEmpty;

class RepositoryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/yol-index-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::set<std::string, std::less<>> Fetch(HttpAnswer answer) {
    HttpsTestServer server(dir_, [&](const std::string&) { return answer; });
    return FetchRepositoryPackages(core::Context::Background(),
                                   {.base_url = server.base_url(), .ca_file = server.ca_file()},
                                   server.base_url() + "/Packages");
  }

  std::string dir_;
};

// Expected in set order, where a leading space sorts before letters. The Depends line contains the
// field but does not begin with it.
TEST_F(RepositoryIndexTest, ReadsPackageLinesUntrimmed) {
  EXPECT_THAT(Fetch({.body = "Package: lsphp84\nVersion: 1\n\nPackage: openlitespeed\n"
                             "Package:  spaced\r\nDepends: Package: no\nPackage: last"}),
              ElementsAre(" spaced\r", "last", "lsphp84", "openlitespeed"));
}

TEST_F(RepositoryIndexTest, FailuresOfferNothing) {
  EXPECT_THAT(Fetch({.status = 404, .body = "Package: lsphp84\n"}), IsEmpty());
  // A server whose certificate is not trusted is as good as none.
  HttpsTestServer server(dir_,
                         [](const std::string&) { return HttpAnswer{.body = "Package: x\n"}; });
  EXPECT_THAT(FetchRepositoryPackages(core::Context::Background(), {.base_url = server.base_url()},
                                      server.base_url() + "/Packages"),
              IsEmpty());
  // The CA file is given this time, so the untrusted certificate cannot be what empties the set.
  core::Context ended = core::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_THAT(FetchRepositoryPackages(ended, {.ca_file = server.ca_file()},
                                      server.base_url() + "/Packages"),
              IsEmpty());
}

TEST_F(RepositoryIndexTest, ReadsOnlyTheFirstFourMebibytes) {
  // The first two lines take 15 + 4,194,284 + 1 = 4,194,300 bytes, leaving 4 below the limit. Only
  // "Pack" of the next line is read, which does not match the field.
  std::string body = "Package: first\n" + std::string((4 << 20) - 20, '#') + "\n";
  body += "Package: cut\nPackage: beyond\n";
  EXPECT_THAT(Fetch({.body = body}), ElementsAre("first"));
}

TEST(RepositoryIndexURLTest, FollowsTheDebianLayout) {
  EXPECT_EQ(RepositoryIndexURL("https://repo.example", "bookworm", "arm64"),
            "https://repo.example/debian/dists/bookworm/main/binary-arm64/Packages");
}

}  // namespace
}  // namespace yolvanex::installer
