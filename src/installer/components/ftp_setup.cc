// The FTP server: TLS required, no anonymous logins, only real accounts,
// each kept in its home, with the passive range the firewall opens.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/error.h"
#include "installer/real_installer.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {
namespace {

constexpr std::string_view kPem = "/etc/ssl/private/pure-ftpd.pem";

// Makes the key and self-signed certificate in one file that is 0600 from
// its creation on, so the key is never readable by others, not even for the
// moment before the mode is set. A failed run leaves no file behind, since
// an existing file is never made again.
core::Status MakeCertificate(const realInstaller& installer) {
  const std::string pem(kPem);
  const int fd = ::open(pem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(core::PathError("open", pem, errno));
  ::close(fd);
  core::Status made =
      installer.input("", "openssl",
                      {"req", "-x509", "-nodes", "-newkey", "rsa:3072", "-days", "365", "-subj",
                       "/CN=yolvanex-ftp", "-keyout", pem, "-out", pem});
  if (made && ::chmod(pem.c_str(), 0600) != 0)
    made = core::Fail(core::PathError("chmod", pem, errno));
  if (!made) ::unlink(pem.c_str());
  return made;
}

}  // namespace

core::Status realInstaller::ftp() const {
  if (auto st = packages({"pure-ftpd", "openssl"}); !st) return st;
  const std::pair<std::string_view, std::string_view> settings[] = {
      {"TLS", "2\n"},
      {"NoAnonymous", "yes\n"},
      {"MinUID", "1000\n"},
      {"PassivePortRange", "30000 30100\n"},
      {"ChrootEveryone", "yes\n"},
  };
  for (const auto& [name, value] : settings) {
    if (auto st = writeManaged("/etc/pure-ftpd/conf/" + std::string(name), value, 0644); !st) {
      return st;
    }
  }
  struct stat st {};
  if (::lstat(std::string(kPem).c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(core::PathError("lstat", kPem, errno));
    if (auto made = MakeCertificate(*this); !made) return made;
  }
  if (auto done = input("", "systemctl", {"enable", "--now", "pure-ftpd"}); !done) return done;
  return input("", "systemctl", {"restart", "pure-ftpd"});
}

}  // namespace yolvanex::installer
