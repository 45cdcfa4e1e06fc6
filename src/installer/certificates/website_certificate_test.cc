/*
 * Checks which chain and key pairs validateCertificate accepts, what its refusals say, and how a
 * certificate summary is written as JSON. The suite's set-up issues one authority, writes its root
 * to a temporary directory and points the trust environment variables there, which has to happen
 * before the first validation. Each case then issues or assembles a pair and passes it through
 * Check, which turns the outcome into a string that can be compared exactly. The JSON case needs
 * none of this and builds its summary by hand.
 */
#include "installer/certificates/website_certificate.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_ca.h"

namespace yolvanex::installer {
namespace {

using namespace std::chrono_literals;
using yolvanex::testing::CertifiedKey;
using yolvanex::testing::LeafOptions;
using yolvanex::testing::TestCA;

// One authority for the binary, trusted through SSL_CERT_FILE as the
// system's roots would be.
class ValidateCertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA;
    // A writable array rather than a literal, because mkdtemp replaces the six X characters in
    // place.
    char dir[] = "/tmp/yol-cert-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(dir_ + "/roots.pem") << ca_->root_pem();
    setenv("SSL_CERT_FILE", (dir_ + "/roots.pem").c_str(), 1);
    // Keeps the host's certificate directory out of the lookup, so that the test root alone is
    // trusted.
    setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir_);
    delete ca_;
  }

  // Returns "<ok>" or the full error text, so a failed comparison prints the reason. The domain
  // defaults to the one that most cases issue for.
  static std::string Check(const CertifiedKey& pair, std::string_view domain = "a.example") {
    auto leaf = validateCertificate(domain, pair.chain, pair.key);
    return leaf ? "<ok>" : leaf.error().message();
  }

  static TestCA* ca_;
  static std::string dir_;
};

TestCA* ValidateCertificateTest::ca_ = nullptr;
std::string ValidateCertificateTest::dir_;

TEST_F(ValidateCertificateTest, TrustedChainsVerifyWhateverTheirTime) {
  // A validity from 100 to 10 days ago is verified at 55 days ago, and one from 10 to 100 days
  // ahead at 55 days ahead. The intermediate has to be valid at those moments too.
  const struct {
    const char* name;
    std::chrono::seconds from, to;
  } cases[] = {
      {"current", -24h, 24h * 60},
      {"expired, verified at its middle", -24h * 100, -24h * 10},
      {"not yet valid, verified at its middle", 24h * 10, 24h * 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Check(ca_->Issue({.dns_names = {"a.example"}, .not_before = c.from, .not_after = c.to})),
        "<ok>")
        << c.name;
  }
}

TEST_F(ValidateCertificateTest, TheChainIsTakenAsATLSServerWouldLoadIt) {
  // The domain checked is the second name, so every name of the certificate has to be considered,
  // not just the first.
  CertifiedKey pair = ca_->Issue({.dns_names = {"www.a.example", "a.example"}});
  // The chain is the leaf followed by the intermediate, so what comes before the intermediate's
  // text is the leaf alone.
  const std::string leaf = pair.chain.substr(0, pair.chain.find(ca_->intermediate_pem()));
  // The PEM framing is correct and only the content is no certificate, so the block gets as far as
  // certificate parsing.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The leaf repeated and a block that does not parse are skipped; what is
  // left of the chain still leads to the root.
  EXPECT_EQ(Check({leaf + leaf + junk + ca_->intermediate_pem(), pair.key}), "<ok>");
  // Only the root is trusted, so a leaf sent without its intermediate has no path to it.
  EXPECT_EQ(Check({leaf, pair.key}),
            "certificate is not publicly trusted for a.example: x509: certificate signed by "
            "unknown authority");
}

TEST_F(ValidateCertificateTest, RefusalsSayWhatFailed) {
  CertifiedKey good = ca_->Issue({.dns_names = {"a.example"}});
  CertifiedKey other = ca_->Issue({.dns_names = {"a.example"}});
  // The prefix tells which stage refused. Inputs that cannot be loaded and a key of another pair
  // fail as "certificate/key mismatch", before trust is looked at; the first three rows have
  // matching keys and so reach the trust and name checks.
  const struct {
    const char* name;
    CertifiedKey pair;
    std::string error;
  } cases[] = {
      {"self-signed", TestCA::SelfSigned({.dns_names = {"a.example"}}),
       "certificate is not publicly trusted for a.example: x509: certificate signed by unknown "
       "authority"},
      {"another name", ca_->Issue({.dns_names = {"b.example", "www.b.example"}}),
       "certificate is not publicly trusted for a.example: x509: certificate is valid for "
       "b.example, www.b.example, not a.example"},
      {"a name in the subject alone", ca_->Issue({.common_name = "a.example"}),
       "certificate is not publicly trusted for a.example: x509: certificate relies on legacy "
       "Common Name field, use SANs instead"},
      {"another key",
       {good.chain, other.key},
       "certificate/key mismatch: tls: private key does not match public key"},
      {"no chain",
       {"", good.key},
       "certificate/key mismatch: tls: failed to find any PEM data in certificate input"},
      {"inputs switched",
       {good.key, good.chain},
       "certificate/key mismatch: tls: failed to find certificate PEM data in certificate input, "
       "but did find a private key; PEM inputs may have been switched"},
      {"no key",
       {good.chain, ""},
       "certificate/key mismatch: tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.pair), c.error) << c.name;
}

TEST(WebsiteCertificateJSONTest, RFC3339TimesAndNoKeyPath) {
  // The two times are 7776000 seconds apart, exactly 90 days, which gives the same time of day on
  // both dates. The key path is filled in so that its absence from the output means something.
  WebsiteCertificate certificate{
      .domain = "a.example",
      .issuer = "CN=R11,O=Let's Encrypt,C=US",
      .expires_at = core::Time::FromUnix(1796000000),
      .not_before = core::Time::FromUnix(1788224000),
      .status = "valid",
      .cert_path = "/etc/letsencrypt/live/yolvanex-a.example/fullchain.pem",
      .key_path = "/etc/letsencrypt/live/yolvanex-a.example/privkey.pem"};
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(
      WebsiteCertificateJSON(certificate).dump(),
      R"({"domain":"a.example","issuer":"CN=R11,O=Let's Encrypt,C=US",)"
      R"("expires_at":"2026-11-30T00:53:20Z","not_before":"2026-09-01T00:53:20Z",)"
      R"("status":"valid","cert_path":"/etc/letsencrypt/live/yolvanex-a.example/fullchain.pem"})");
}

}  // namespace
}  // namespace yolvanex::installer
