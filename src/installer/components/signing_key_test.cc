/*
 * Checks the fingerprint lookup against a table of small listings, and pins the repository address
 * and key that an installer gets when none are given. The listings are built from two sample keys,
 * joined or altered so that the wanted digits turn up in the wrong places.
 */
#include "installer/components/signing_key.h"

#include <gtest/gtest.h>

#include "installer/real_installer.h"

namespace yolvanex::installer {
namespace {

// Its last sixteen digits, 6A9E6E81C28BA750, are also the fifth field of the "pub" record below,
// so a lookup that settled for that shorter id would be a different test from this one.
constexpr std::string_view kWanted = "8D0329B8715A68031F992C156A9E6E81C28BA750";

// The shape gpg prints: a primary key, its user id, a subkey.
constexpr std::string_view kPrimary =
    "pub:-:255:22:6A9E6E81C28BA750:1797408573:::-:::scESC:::::ed25519:::0:\n"
    "fpr:::::::::8D0329B8715A68031F992C156A9E6E81C28BA750:\n"
    "uid:-::::1797408573::41B66A33C90D59A414B010CBA6E9DCA395B1E263::Test "
    "<t@example.test>::::::::::0:\n"
    "sub:-:255:18:088209FC8CAED93A:1797408573::::::e:::::cv25519::\n"
    "fpr:::::::::D6D9900BC7226769C592E632088209FC8CAED93A:\n";
// Ends in a newline, so whatever the table appends to it starts a new record.
constexpr std::string_view kOther =
    "pub:-:255:22:FA344B61DA156CAC:1797408573:::-:::scSC:::::ed25519:::0:\n"
    "fpr:::::::::A5D5042EC8E1928102CF448AFA344B61DA156CAC:\n";

TEST(SigningKeyTest, OnlyAPrimaryKeysFingerprintCounts) {
  // Two rows differ from a match by very little. In "another field" the digits follow eight colons
  // instead of nine, which puts them in the ninth field. With an empty setting, the empty tenth
  // field would compare equal, and only the early return gives false.
  const struct {
    const char* name;
    // Owns its text because some rows join two samples; the lookup only views it during the call.
    std::string listing;
    std::string_view fingerprint;
    bool listed;
  } cases[] = {
      {"the key alone", std::string(kPrimary), kWanted, true},
      {"beside another primary key", std::string(kOther) + std::string(kPrimary), kWanted, true},
      {"another key alone", std::string(kOther), kWanted, false},
      {"the digits in a user id",
       "pub:-:255:22:9515C5BD331D41FE:1797408573:::-:::scSC:::::ed25519:::0:\n"
       "fpr:::::::::7BB6BBFD2601DC4F6736DFCB9515C5BD331D41FE:\n"
       "uid:-::::1797408573::2A55::Copycat 8D0329B8715A68031F992C156A9E6E81C28BA750::::::::::0:\n",
       kWanted, false},
      {"the digits as a subkey's fingerprint",
       std::string(kOther) + "sub:-:255:18:C28BA750:1797408573::::::e:::::cv25519::\n"
                             "fpr:::::::::8D0329B8715A68031F992C156A9E6E81C28BA750:\n",
       kWanted, false},
      {"the digits in another field of the record",
       "pub:-:255:22:6A9E6E81C28BA750:1797408573:::-:::scESC:::::ed25519:::0:\n"
       "fpr::::::::8D0329B8715A68031F992C156A9E6E81C28BA750::\n",
       kWanted, false},
      {"a fingerprint only a prefix of the one wanted",
       "pub:-:255:22:6A9E6E81C28BA750:1797408573:::-:::scESC:::::ed25519:::0:\n"
       "fpr:::::::::8D0329B8715A68031F992C156A9E6E81C28BA7:\n",
       kWanted, false},
      {"an empty setting", std::string(kPrimary), "", false},
      {"an empty setting and an empty fingerprint field", "pub:-:255:22::::::\nfpr::::::::::\n", "",
       false},
      {"no listing", "", kWanted, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listsPrimaryKey(c.listing, c.fingerprint), c.listed) << c.name;
  }
}

TEST(SigningKeyTest, TheBuiltInRepositoryIsTheVendorsWithItsPublishedKey) {
  // Built without arguments, so the checks read the type's own defaults.
  const RepositorySource repository;
  EXPECT_EQ(repository.base_url, "https://rpms.litespeedtech.com");
  EXPECT_EQ(repository.key_fingerprint, "3E892522DB44E1B063D366C5011AA62DEDA1F085");
  EXPECT_EQ(repository.ca_file, "");
  // Host steps use it unless told otherwise.
  const realInstaller installer{.ctx = core::Context::Background()};
  EXPECT_EQ(installer.repository.base_url, repository.base_url);
  EXPECT_EQ(installer.repository.key_fingerprint, repository.key_fingerprint);
}

}  // namespace
}  // namespace yolvanex::installer
