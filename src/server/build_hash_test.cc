/*
 * Checks the build hash against a SHA-1 computed separately in the test, both for a served
 * application and for a whole build tree. Small fake file systems provoke the failure texts. All
 * tests write the same process-wide hash, so each calls initBuildHash right before reading it.
 */
#include "server/build_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "log/test_support.h"
#include "ui/embedded_fs.h"
#include "ui/spa.h"
#include "ui/test_fixture.h"

namespace yolvanex::server {
namespace {

// Returns all 40 digits; the tests cut them to 12. It formats them by hand so that it shares no
// formatting code with the function under test.
std::string SHA1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// A tree with one file whose reads behave as told.
class OneFileTree : public core::FileSystem {
 public:
  enum class Read { kNothing, kThrow, kLarge };
  explicit OneFileTree(Read read) : read_(read) {}

  // The file gets its own copy of the read mode, so it does not depend on the tree that opened it.
  core::Result<std::unique_ptr<core::File>> Open(std::string_view name) const override {
    if (name != "index.html") return std::unexpected(core::NotExistError(name));
    return std::make_unique<FakeFile>(read_);
  }

 private:
  class FakeFile : public core::File {
   public:
    explicit FakeFile(Read read) : read_(read) {}
    core::Result<core::FileInfo> Stat() const override { return core::FileInfo{"index.html"}; }
    // Ignores the offset, so kLarge never reports an end. That suits the single read of a plain
    // file system; a loop reading to the end would not stop.
    core::Result<std::size_t> ReadAt(std::span<char> out, std::int64_t) const override {
      if (read_ == Read::kThrow) throw std::runtime_error("unreadable");
      if (read_ == Read::kNothing) return 0;
      std::fill(out.begin(), out.end(), 'x');
      return out.size();
    }

   private:
    Read read_;
  };
  Read read_;
};

// The whole build tree, with the application under "dist/".
class WholeBuild : public core::FileSystem, public BundleTreeSource {
 public:
  // Implements both interfaces, which sends initBuildHash down the bundle path.
  explicit WholeBuild(std::span<const ui::EmbeddedEntry> entries) : tree_(entries) {}
  core::Result<std::unique_ptr<core::File>> Open(std::string_view name) const override {
    return tree_.Open(name);
  }
  const core::FileSystem& BundleTree() const override { return tree_; }

 private:
  ui::EmbeddedFS tree_;
};

TEST(BuildHash, IsTheShortSHA1OfTheServedIndexPage) {
  log::testing::ScopedEnv no_override("YOLVANEX_SPA_OVERRIDE_DIR", std::nullopt);
  initBuildHash(*ui::SPAFrom(ui::FixtureFiles()));
  const std::string page = ui::ReadDiskFile(ui::FixtureDir() / "index.html");
  EXPECT_EQ(BuildHash(), SHA1Hex(page).substr(0, 12));
}

TEST(BuildHash, FallbacksWhenThePageCannotBeRead) {
  // The temporary tree may vanish after the call, since only the text is kept.
  initBuildHash(ui::EmbeddedFS(std::span<const ui::EmbeddedEntry>()));
  EXPECT_EQ(BuildHash(), "unknown");
  initBuildHash(OneFileTree(OneFileTree::Read::kNothing));
  EXPECT_EQ(BuildHash(), "unknown");
  initBuildHash(OneFileTree(OneFileTree::Read::kThrow));
  EXPECT_EQ(BuildHash(), "embed-read-failed");
  // Only the first 64 KiB read counts.
  initBuildHash(OneFileTree(OneFileTree::Read::kLarge));
  EXPECT_EQ(BuildHash(), SHA1Hex(std::string(64 * 1024, 'x')).substr(0, 12));
}

TEST(BuildHash, ABundleTreeIsHashedByItsDistIndexPage) {
  const WholeBuild bundle(ui::FixtureFiles());  // names are "dist/…"
  initBuildHash(bundle);
  EXPECT_EQ(BuildHash(), SHA1Hex(ui::ReadDiskFile(ui::FixtureDir() / "index.html")).substr(0, 12));
  // An empty tree fails at opening, before anything is hashed.
  EXPECT_EQ(computeBuildBundleHash(ui::EmbeddedFS(std::span<const ui::EmbeddedEntry>())),
            "no-index-7");
}

}  // namespace
}  // namespace yolvanex::server
