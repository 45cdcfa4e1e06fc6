#pragma once

// The build hash: a short text that names the web application being served,
// so that a browser holding pages of an older build can tell. It is set once
// while the router is built, before the server listens, and only read after.

#include <string>

#include "core/fs.h"

namespace yolvanex::server {

// The date sent beside the hash.
inline constexpr std::string_view kBuildWhen = "2026-10-09";

// A file system that can hand out the whole build tree it was made from (in
// which the application lies under "dist/"), not only a view into it.
class BundleTreeSource {
 public:
  virtual ~BundleTreeSource() = default;
  virtual const core::FileSystem& BundleTree() const = 0;
};

// The first 12 lower-case hex digits of the SHA-1 of the tree's
// "dist/index.html", or "no-index-7" when it cannot be read.
std::string computeBuildBundleHash(const core::FileSystem& tree);

// Sets the build hash from the application's file system: its bundle tree's
// hash when it has one, else the SHA-1 (12 hex digits) of the first 64 KiB
// read of its "index.html"; "unknown" when that cannot be read and
// "embed-read-failed" when reading crashed.
void initBuildHash(const core::FileSystem& app);

// The hash initBuildHash set; empty before.
const std::string& BuildHash();

}  // namespace yolvanex::server
