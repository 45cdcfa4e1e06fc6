#pragma once

// A TLS pair made once per build (test-tls/ in the build tree, see
// CMakeLists.txt here) with the subject of the daemon's own. Tests put it
// where a daemon or the web-server reconcile would otherwise make a new RSA
// key: every daemon start of a test did, and on a loaded machine a key took
// a large part of the start. Tests of how those pairs are made do not use it.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace yolvanex::testing {

// The build tree's premade pair, or empty paths when it was not made (a tree
// that builds only the unit tests).
struct PremadeTLSPair {
  std::string cert, key;
};

inline PremadeTLSPair PremadeTLS() {
  const char* build = std::getenv("YOL_BINARY_DIR");
  if (build == nullptr || *build == 0) return {};
  const std::string dir = std::string(build) + "/test-tls";
  PremadeTLSPair pair{dir + "/server.crt", dir + "/server.key"};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(pair.cert, ec) ||
      !std::filesystem::is_regular_file(pair.key, ec)) {
    return {};
  }
  return pair;
}

// Copies the premade pair to CERT and KEY (made 0644 and 0600, in a
// directory made 0700) unless either exists already. False when there was
// nothing to copy or the copy failed: the caller then makes a pair as before.
inline bool PlacePremadeTLS(const std::string& cert, const std::string& key) {
  namespace fs = std::filesystem;
  const PremadeTLSPair premade = PremadeTLS();
  std::error_code ec;
  if (premade.cert.empty() || fs::exists(cert, ec) || fs::exists(key, ec)) return false;
  for (const fs::path& dir : {fs::path(cert).parent_path(), fs::path(key).parent_path()}) {
    if (!fs::exists(dir, ec) &&
        (!fs::create_directories(dir, ec) || ::chmod(dir.c_str(), 0700) != 0)) {
      return false;
    }
  }
  return fs::copy_file(premade.cert, cert, ec) && ::chmod(cert.c_str(), 0644) == 0 &&
         fs::copy_file(premade.key, key, ec) && ::chmod(key.c_str(), 0600) == 0;
}

}  // namespace yolvanex::testing
