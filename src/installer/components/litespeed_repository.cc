// The vendor repository that the web server and the PHP builds come from.
// Its signing key is downloaded over HTTPS and trusted only when it is the
// key whose fingerprint this program was built with.

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "installer/components/platform.h"
#include "installer/components/signing_key.h"
#include "installer/real_installer.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {
namespace {

constexpr std::string_view kKeyring = "/usr/share/keyrings/yolvanex-litespeed.gpg";
constexpr std::string_view kSourceList = "/etc/apt/sources.list.d/yolvanex-litespeed.list";

// A fresh directory in the system's temporary location, removed with all
// it holds when the step ends, whichever way it ends.
class ScratchDir {
 public:
  static core::Result<ScratchDir> Make(std::string_view prefix) {
    const char* tmp = ::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string path = base + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      return core::Fail(
          core::PathError("mkdirtemp", base + "/" + std::string(prefix) + "*", errno));
    }
    return ScratchDir(std::move(path));
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

core::Status realInstaller::litespeedRepository() const {
  if (auto st = packages({"ca-certificates", "curl", "gnupg"}); !st) return st;
  const Platform platform = DetectPlatform();
  if (!platform.supported) return core::Fail("{}", platform.reason);

  auto scratch = ScratchDir::Make("yolvanex-repo-");
  if (!scratch) return std::unexpected(scratch.error());
  const std::string key = scratch->path() + "/litespeed.gpg";
  if (auto st = input("", "curl",
                      {"--fail", "--location", "--proto", "=https", "--tlsv1.2", "-o", key,
                       repository.base_url + "/debian/lst_repo.gpg"});
      !st) {
    return st;
  }
  // gpg's own failure (no key in the file, a file that is no key) is as
  // untrusted as a key of someone else's.
  auto listing = execOutput("gpg", {"--batch", "--show-keys", "--with-colons", key});
  if (!listing || !listsPrimaryKey(*listing, repository.key_fingerprint)) {
    return core::Fail("LiteSpeed repository signing key fingerprint did not match");
  }

  auto key_data = core::ReadFile(key);
  if (!key_data) return std::unexpected(key_data.error());
  if (auto st = writeManaged(kKeyring, *key_data, 0644); !st) return st;
  return writeManaged(kSourceList,
                      fmt::format("deb [signed-by={}] {}/debian/ {} main\n", kKeyring,
                                  repository.base_url, platform.codename),
                      0644);
}

}  // namespace yolvanex::installer
