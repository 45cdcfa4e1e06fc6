#include "cmd/tls_certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;

class TLSCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Parses the certificate the way a client would and prints the fields the
// panel's users rely on.
std::string Describe(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "unparsable";
  BIO* out = BIO_new(BIO_s_mem());
  X509_print_ex(out, cert, XN_FLAG_ONELINE, X509_FLAG_NO_PUBKEY | X509_FLAG_NO_SIGDUMP);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string text(data, n);
  text += "key bits " + std::to_string(EVP_PKEY_bits(X509_get0_pubkey(cert))) + "\n";
  BIO_free(out);
  X509_free(cert);
  return text;
}

TEST_F(TLSCertsTest, MakesASelfSignedPair) {
  const core::FakeClock clock(core::Time{.unix_sec = 1767225600});  // 2026-01-01T00:00:00Z
  auto pair = ensureTLSCerts(dir_, clock);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->cert, dir_ + "/tls/server.crt");
  EXPECT_EQ(pair->key, dir_ + "/tls/server.key");
  EXPECT_EQ(Mode(dir_ + "/tls"), 0700u);
  EXPECT_EQ(Mode(pair->cert), 0644u);
  EXPECT_EQ(Mode(pair->key), 0600u);

  auto key = core::ReadFile(pair->key);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << *key;

  auto cert = core::ReadFile(pair->cert);
  ASSERT_TRUE(cert);
  const std::string text = Describe(*cert);
  for (const char* want : {
           "Subject: O = yolVanex, CN = yolVanex Local Panel",
           "Issuer: O = yolVanex, CN = yolVanex Local Panel",
           "Not Before: Jan  1 00:00:00 2026 GMT",
           "Not After : Dec 30 00:00:00 2035 GMT",
           "key bits 2048",
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
           "DNS:localhost, IP Address:127.0.0.1, IP Address:0.0.0.0",
           "Signature Algorithm: sha256WithRSAEncryption",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST_F(TLSCertsTest, KeepsACompletePairAndReplacesAHalfOne) {
  auto first = ensureTLSCerts(dir_);
  ASSERT_TRUE(first);
  const std::string cert = *core::ReadFile(first->cert);
  ASSERT_TRUE(ensureTLSCerts(dir_));
  EXPECT_EQ(*core::ReadFile(first->cert), cert) << "a complete pair is left alone";

  fs::remove(first->key);
  ASSERT_TRUE(ensureTLSCerts(dir_));
  EXPECT_NE(*core::ReadFile(first->cert), cert) << "a missing key means a new pair";
  EXPECT_EQ(Mode(first->key), 0600u);
}

TEST_F(TLSCertsTest, ReportsWhatCouldNotBeWritten) {
  std::ofstream(dir_ + "/tls-file") << "x";
  auto err = ensureTLSCerts(dir_ + "/tls-file");
  ASSERT_FALSE(err);
  EXPECT_TRUE(std::string(err.error().message()).starts_with("mkdir tls dir: "))
      << err.error().message();
}

}  // namespace
}  // namespace yolvanex::cmd
