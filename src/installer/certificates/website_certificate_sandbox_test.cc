// Certificate names and live certificates of websites on a sandboxed host:
// site trees under /srv/yolvanex/sites and /home, certbot's files under a
// private /etc/letsencrypt, and a test authority trusted through
// SSL_CERT_FILE.

#include <gmock/gmock.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "installer/certificates/website_certificate.h"
#include "sandbox/sandbox.h"
#include "support/test_ca.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CertifiedKey;
using testing::TestCA;

// Parent directories are made first because an ofstream does not create them. An existing file is
// truncated, which lets later steps replace a chain or key in place.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Gives each case empty site and certificate trees, while one test authority serves the whole
// suite, so the root written in SetUp matches the certificates of every case.
class CertificateSandboxTest : public sandbox::SandboxTest {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCA; }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    SandboxTest::SetUp();
    // Cases may share one sandbox when the binary is run by hand.
    fs::remove_all("/etc/letsencrypt/live");
    // A leftover etc link would make create_symlink throw in CertificateNames, and a leftover
    // chain would turn the expected absence of a certificate into a result.
    fs::remove_all("/srv/yolvanex/sites");
    WriteFile("/etc/yolvanex/test-roots.pem", ca_->root_pem());
    setenv("SSL_CERT_FILE", "/etc/yolvanex/test-roots.pem", 1);
    // Points the directory lookup away from the host's default one, so that roots installed there
    // take no part in the verification.
    setenv("SSL_CERT_DIR", "/etc/yolvanex", 1);
  }

  // Writes both files under one live name and overwrites what an earlier step left there, so a
  // name can be reused with a new pair.
  static void Install(const std::string& name, const CertifiedKey& pair) {
    WriteFile("/etc/letsencrypt/live/" + name + "/fullchain.pem", pair.chain);
    WriteFile("/etc/letsencrypt/live/" + name + "/privkey.pem", pair.key);
  }

  static TestCA* ca_;
};

TestCA* CertificateSandboxTest::ca_ = nullptr;

TEST_F(CertificateSandboxTest, CertificateNames) {
  // The space and the line end around the name have to be trimmed, as the expected result is plain
  // yolvanex-site-3.
  WriteFile("/srv/yolvanex/sites/a.example/etc/certificate-name", " yolvanex-site-3\n");
  // This content does not have the site-N form, so the name falls back to the directory's,
  // yolvanex-c.example.
  WriteFile("/srv/yolvanex/sites/c.example/etc/certificate-name", "yolvanex-x\n");
  // The leading zero makes 03 an unacceptable number, and the directory's name is used here too.
  WriteFile("/srv/yolvanex/sites/d.example/etc/certificate-name", "yolvanex-site-03\n");
  fs::create_directories("/srv/yolvanex/sites/e.example");
  // Reading through this link would find yolvanex-site-3, so following it would show up as that
  // name in the table.
  fs::create_symlink("/srv/yolvanex/sites/a.example/etc", "/srv/yolvanex/sites/e.example/etc");
  // The first row has no name file and a domain unlike its directory: site-12 alone decides the
  // name. The last row lies under /home and takes its name from the domain.
  const struct {
    const char* domain;
    const char* root;
    const char* name;
  } cases[] = {
      {"s.example", "/srv/yolvanex/sites/site-12/public_html", "yolvanex-site-12"},
      {"a.example", "/srv/yolvanex/sites/a.example/public_html", "yolvanex-site-3"},
      {"c.example", "/srv/yolvanex/sites/c.example/public_html", "yolvanex-c.example"},
      {"d.example", "/srv/yolvanex/sites/d.example/public_html", "yolvanex-d.example"},
      // A name file reached through a linked etc is not the site's own.
      {"e.example", "/srv/yolvanex/sites/e.example/public_html", "yolvanex-e.example"},
      {"b.example", "/home/bob/sites/b.example/public_html", "yolvanex-domain-b.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(CertificateName(c.domain, c.root), c.name) << c.root;
}

TEST_F(CertificateSandboxTest, StatusFollowsTheValidityLeft) {
  const std::string root = "/srv/yolvanex/sites/a.example/public_html";
  // Offsets of the validity from now. With the limit of 30 days, 60 days left are "valid" and 10
  // are "expiring"; an end one day ago is "expired", and a start one day ahead is "not_yet_valid".
  const struct {
    std::chrono::seconds from, to;
    const char* status;
  } cases[] = {
      {-24h * 30, 24h * 60, "valid"},
      {-24h * 80, 24h * 10, "expiring"},
      {-24h * 100, -24h, "expired"},
      {24h, 24h * 90, "not_yet_valid"},
  };
  for (const auto& c : cases) {
    Install("yolvanex-a.example",
            ca_->Issue({.dns_names = {"a.example"}, .not_before = c.from, .not_after = c.to}));
    auto read = ReadWebsiteCertificate("a.example", root);
    ASSERT_TRUE(read) << read.error().message();
    // The result has two levels: an error, or an optional that is empty when there is no chain.
    // Both are checked before the value is taken.
    ASSERT_TRUE(read->has_value()) << c.status;
    const WebsiteCertificate& cert = **read;
    EXPECT_EQ(cert.status, c.status);
    EXPECT_EQ(cert.domain, "a.example");
    EXPECT_EQ(cert.issuer, "CN=yolvanex test intermediate,O=yolvanex tests,C=US");
    // Compares the length of the validity, because the absolute times depend on the moment of
    // issue.
    EXPECT_EQ(cert.expires_at.Sub(cert.not_before), c.to - c.from);
    EXPECT_EQ(cert.cert_path, "/etc/letsencrypt/live/yolvanex-a.example/fullchain.pem");
    EXPECT_EQ(cert.key_path, "/etc/letsencrypt/live/yolvanex-a.example/privkey.pem");
  }
}

TEST_F(CertificateSandboxTest, WhatIsMissingOrWrong) {
  const std::string managed = "/srv/yolvanex/sites/a.example/public_html";
  // No chain at all: no certificate, no error.
  auto none = ReadWebsiteCertificate("a.example", managed);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  CertifiedKey good = ca_->Issue({.dns_names = {"a.example"}});
  CertifiedKey other = ca_->Issue({.dns_names = {"a.example"}});
  // Folds the three outcomes into one string: the error's message, a certificate found, or none
  // without an error.
  auto error_of = [](std::string_view domain, std::string_view root) {
    auto read = ReadWebsiteCertificate(domain, root);
    if (!read) return read.error().message();
    return std::string(read->has_value() ? "<certificate>" : "<none>");
  };

  // A chain without its key is an error, unlike a missing chain, which means that there is no
  // certificate.
  WriteFile("/etc/letsencrypt/live/yolvanex-a.example/fullchain.pem", good.chain);
  EXPECT_EQ(error_of("a.example", managed),
            "open /etc/letsencrypt/live/yolvanex-a.example/privkey.pem: no such file or directory");

  Install("yolvanex-a.example", {good.chain, other.key});
  EXPECT_EQ(error_of("a.example", managed),
            "certificate/key mismatch: tls: private key does not match public key");

  // This pair belongs together, so it passes the key check and fails only at trust.
  Install("yolvanex-a.example", TestCA::SelfSigned({.dns_names = {"a.example"}}));
  EXPECT_THAT(error_of("a.example", managed),
              ::testing::StartsWith("certificate is not publicly trusted for a.example: "));

  Install("yolvanex-domain-b.example", ca_->Issue({.dns_names = {"b.example"}}));
  EXPECT_EQ(error_of("b.example", "/home/bob/sites/b.example/public_html"), "<certificate>");

  // Each root breaks one rule: a trailing slash, a dot-dot part even where it leads back to the
  // same directory, or a directory that is not the domain's.
  const std::pair<const char*, const char*> unsafe[] = {
      {"a.example", "/srv/yolvanex/sites/a.example/public_html/"},
      {"a.example", "/srv/yolvanex/sites/a.example/../a.example/public_html"},
      {"b.example", "/home/bob/sites/b.example/../b.example/public_html"},
      {"a.example", "/srv/yolvanex/sites/other.example/public_html"},
  };
  for (const auto& [domain, root] : unsafe) {
    EXPECT_EQ(error_of(domain, root), "unsafe website certificate path") << root;
  }
}

}  // namespace
}  // namespace yolvanex::installer
