// A shared PHP runtime: the vendor's LSAPI build of one PHP version, run by
// a service of ours on a fixed socket that the web server's PHP processors
// connect to, with its own php.ini and log directory under
// /opt/yolvanex/php/<version>.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "installer/components/catalog.h"
#include "installer/real_installer.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {
namespace {

struct PhpRuntime {
  std::string id;       // "php84"
  std::string digits;   // "84"
  std::string version;  // "8.4"
  std::string dir;      // /opt/yolvanex/php/8.4
  std::string build;    // the vendor's build, /usr/local/lsws/lsphp84

  explicit PhpRuntime(std::string_view component)
      : id(component),
        digits(component.substr(3)),
        version("8." + std::string(1, component.back())),
        dir("/opt/yolvanex/php/" + version),
        build("/usr/local/lsws/ls" + id) {}

  std::string socket() const { return "/var/run/yolvanex/lsphp-" + version + ".sock"; }
  std::string unit() const { return "yolvanex-php-" + version; }
};

std::string PhpIni(const PhpRuntime& php) {
  return "expose_php=Off\n"
         "log_errors=On\n"
         "display_errors=Off\n"
         "error_log=" +
         php.dir +
         "/var/log/php-error.log\n"
         "session.cookie_httponly=1\n";
}

std::string PhpUnit(const PhpRuntime& php) {
  return fmt::format(
      "[Unit]\n"
      "Description=yolVanex PHP {} LSAPI runtime\n"
      "After=network.target\n"
      "[Service]\n"
      "Type=simple\n"
      "User=www-data\n"
      "Group=www-data\n"
      "RuntimeDirectory=yolvanex\n"
      "RuntimeDirectoryMode=0755\n"
      "RuntimeDirectoryPreserve=yes\n"
      "Environment=PHP_INI_SCAN_DIR=/usr/local/lsws/lsphp{}/etc/php/{}/mods-available\n"
      "Environment=PHP_LSAPI_CHILDREN=8\n"
      "ExecStart={}/bin/lsphp -c {}/etc/php.ini -b {}\n"
      "Restart=on-failure\n"
      "NoNewPrivileges=true\n"
      "PrivateTmp=true\n"
      "ProtectSystem=full\n"
      "UMask=0007\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      php.version, php.digits, php.version, php.build, php.dir, php.socket());
}

// Points `path` at `target` unless something is there already. A link to
// the build's lsphp is the one entry replaced, where another target is
// wanted: it is what an older layout left at bin/php. Anything else found
// (a file, a directory, a link elsewhere) is the administrator's and stays.
core::Status EnsureLink(const std::string& target, const std::string& path,
                        const std::string& replaceable) {
  struct stat st;
  if (target != replaceable && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string current(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), current.data(), current.size());
    if (n >= 0 && std::string_view(current.data(), n) == replaceable &&
        ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::PathError("remove", path, errno));
    }
  }
  if (::lstat(path.c_str(), &st) == 0) return core::Ok();
  if (errno != ENOENT) return core::Fail(core::PathError("lstat", path, errno));
  int rc;
  do {
    rc = ::symlink(target.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    return core::Fail(
        core::Error(fmt::format("symlink {} {}: {}", target, path, core::ErrnoText(err)),
                    core::KindForErrno(err), err));
  }
  return core::Ok();
}

}  // namespace

core::Status realInstaller::php(std::string_view component) const {
  const PhpRuntime php(component);
  if (auto st = litespeedRepository(); !st) return st;
  if (auto st = packages(componentPackages(php.id)); !st) return st;
  for (std::string_view sub : {"bin", "etc", "var/log", "var/run"}) {
    if (auto st = core::MkdirAll(php.dir + "/" + std::string(sub), 0755); !st) return st;
  }
  const std::string lsphp = php.build + "/bin/lsphp";
  const std::pair<std::string, std::string> links[] = {
      {php.build + "/bin/php", php.dir + "/bin/php"},
      {lsphp, php.dir + "/bin/lsphp"},
      {php.build + "/bin/php", "/usr/local/bin/" + php.id},
  };
  for (const auto& [target, path] : links) {
    if (auto st = EnsureLink(target, path, lsphp); !st) return st;
  }
  if (auto st = writeManaged(php.dir + "/etc/php.ini", PhpIni(php), 0644); !st) return st;
  if (auto st = writeManaged("/etc/systemd/system/" + php.unit() + ".service", PhpUnit(php), 0644);
      !st) {
    return st;
  }
  if (auto st = input("", "chown", {"www-data:www-data", php.dir + "/var/log"}); !st) return st;
  if (auto st = input("", "systemctl", {"daemon-reload"}); !st) return st;
  return input("", "systemctl", {"enable", "--now", php.unit()});
}

}  // namespace yolvanex::installer
