/*
 * Computes a short fingerprint of the application's index page and keeps it in one process-wide
 * string. initBuildHash picks the bundle tree's page when the file system offers one and the
 * served page otherwise; failures become fixed texts, so start-up goes on.
 */
#include "server/build_hash.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace yolvanex::server {
namespace {

// Written by initBuildHash before any request thread exists.
std::string& BuildHashSlot() {
  // Created on first use, so a read before initBuildHash finds an empty string.
  static std::string hash;
  return hash;
}

std::string ShortSHA1(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("sha1 digest failed");
  }
  std::string hex;
  // Six bytes already give the 12 digits.
  for (unsigned int i = 0; i < size && hex.size() < 12; ++i) {
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex.substr(0, 12);
}

core::Result<std::string> ReadWhole(const core::File& file) {
  std::string out;
  std::array<char, 16 * 1024> buf;
  while (true) {
    // The bytes collected so far are the next offset; a read of 0 bytes ends the loop.
    auto n = file.ReadAt(buf, static_cast<std::int64_t>(out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string HashIndexPage(const core::FileSystem& app) {
  auto index = app.Open("index.html");
  if (!index) return "unknown";
  // The page is far below this size; one read is what is hashed.
  std::vector<char> buf(64 * 1024);
  auto n = (*index)->ReadAt(buf, 0);
  if (!n || *n == 0) return "unknown";
  return ShortSHA1(std::string_view(buf.data(), *n));
}

}  // namespace

std::string computeBuildBundleHash(const core::FileSystem& tree) {
  auto index = tree.Open("dist/index.html");
  core::Result<std::string> page = index ? ReadWhole(**index) : std::unexpected(index.error());
  if (!page) return fmt::format("no-index-{}", 7);
  return ShortSHA1(*page);
}

void initBuildHash(const core::FileSystem& app) {
  std::string& hash = BuildHashSlot();
  hash = "unknown";
  try {
    // The two interfaces are unrelated, so only the object's run-time type can tell.
    if (const auto* source = dynamic_cast<const BundleTreeSource*>(&app)) {
      hash = computeBuildBundleHash(source->BundleTree());
    } else {
      hash = HashIndexPage(app);
    }
  } catch (...) {
    // Also covers a failed digest, which throws.
    hash = "embed-read-failed";
  }
}

const std::string& BuildHash() { return BuildHashSlot(); }

}  // namespace yolvanex::server
