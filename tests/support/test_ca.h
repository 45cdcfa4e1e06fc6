#pragma once

// A certificate authority for tests: a root, an intermediate that signs the
// leaves, and PEM texts of both, so that a test can trust the root through
// SSL_CERT_FILE and hand out chains as a public authority would.

#include <chrono>
#include <string>
#include <vector>

namespace yolvanex::testing {

struct CertifiedKey {
  std::string chain;  // the certificate, then the intermediate that signed it
  std::string key;    // PKCS #8 PEM
};

struct LeafOptions {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity relative to now; the defaults give 90 days from yesterday.
  std::chrono::seconds not_before = std::chrono::hours(-24);
  std::chrono::seconds not_after = std::chrono::hours(24 * 89);
  std::string common_name;  // the first DNS name when empty
};

class TestCA {
 public:
  // Root "CN=yolvanex test root,O=yolvanex tests" and intermediate
  // "CN=yolvanex test intermediate,O=yolvanex tests,C=US", valid from three
  // years ago for twenty years.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& root_pem() const { return root_pem_; }
  const std::string& intermediate_pem() const { return intermediate_pem_; }

  // A P-256 key and its certificate signed by the intermediate.
  CertifiedKey Issue(const LeafOptions& options) const;

  // A self-signed certificate for the names, trusted by nobody.
  static CertifiedKey SelfSigned(const LeafOptions& options);

 private:
  struct Keys;
  Keys* keys_;
  std::string root_pem_;
  std::string intermediate_pem_;
};

}  // namespace yolvanex::testing
