/*
 * collectServiceStatus turns the definition table into a single systemctl command, parses the
 * printed blocks into a map keyed by unit name, then walks the definitions again and looks their
 * units up in that map. What the map cannot settle goes to narrower probes: a PHP row without a
 * unit looks for a binary and a socket, and a loaded ufw unit leads to a question to ufw itself,
 * whose answer replaces the unit's state. The probes edit the row in place, so they run after the
 * unit loop and before the row is moved into the result.
 */
#include "handlers/dashboard/service_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "core/gotext.h"
#include "core/strings.h"
#include "exec/command.h"
#include "exec/lookpath.h"
#include "installer/components/verify.h"

namespace yolvanex::handlers {

namespace {

using namespace std::chrono_literals;

// The firewall's second starts when its own probe starts, so a slow systemctl answer does not use
// it up.
constexpr auto kServiceManagerDeadline = 3s;
constexpr auto kFirewallDeadline = 1s;
constexpr auto kSocketTimeout = 200ms;

// The program's standard output, also what arrived before it failed or ran
// out of time, and whether it succeeded.
std::pair<std::string, bool> Output(const core::Context& ctx, exec::Command command) {
  std::string out;
  const core::Status st =
      exec::RunCommand(ctx, command, [&](exec::OutputStream stream, std::string_view chunk) {
        // Stderr is dropped, so error text cannot be mistaken for unit properties or for ufw's
        // answer.
        if (stream == exec::OutputStream::kStdout) out += chunk;
      });
  return {std::move(out), st.has_value()};
}

bool IsFileNotDirectory(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a link to a binary counts. Any stat error reads as absent, and the
  // execute bit is not looked at.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool SocketAccepts(const std::string& path) {
  // A connection is tried because a socket file can outlive the process that bound it; the file
  // alone would prove nothing.
  auto fd = installer::DialUnix(path, kSocketTimeout);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// ufw's own view, without ever waiting for a password.
void ProbeFirewall(const core::Context& ctx, serviceStatus& s) {
  const core::Context bounded = ctx.WithTimeout(kFirewallDeadline);
  exec::Command command{.program = "ufw", .args = {"status"}};
  // With -n sudo fails instead of prompting, and that failure ends up as "unknown" below.
  if (::geteuid() != 0) {
    command = {.program = "sudo", .args = {"-n", "--", "/usr/sbin/ufw", "status"}};
  }
  const auto [out, ok] = Output(bounded, command);
  bounded.Cancel();
  // Failure is tested before the text, so output cut short by the deadline is not read as
  // "disabled".
  if (!ok) {
    s.status = "unknown";
    s.detail = "Firewall policy could not be verified";
  } else if (out.find("Status: active") != std::string::npos) {
    // "Status: inactive" does not match the search, since an "i" follows "Status: " there, and
    // falls through to "stopped".
    s.status = "active";
    s.detail = "Firewall filtering is enabled";
  } else {
    s.status = "stopped";
    s.detail = "Firewall filtering is disabled";
  }
}

// A PHP runtime that runs without a unit of its own: its binary, then its
// socket.
void ProbePHPRuntime(serviceStatus& s) {
  // The version is cut from the display name: "PHP 8.3" gives "8.3", and digits becomes "83". The
  // definitions must therefore keep the "PHP " prefix.
  const std::string version = s.name.substr(std::string_view("PHP ").size());
  std::string digits = version;
  std::erase(digits, '.');
  for (const std::string& binary :
       {"/opt/yolvanex/php/" + version + "/bin/lsphp", "/opt/yolvanex/php/" + version + "/bin/php",
        "/usr/local/lsws/lsphp" + digits + "/bin/lsphp"}) {
    // The first binary found decides and ends the search, even if the socket then refuses. With
    // none found, the row keeps the state it came with.
    if (!IsFileNotDirectory(binary)) continue;
    s.installed = true;
    s.status = "installed";
    s.detail = "Runtime installed; no standalone daemon detected";
    if (SocketAccepts("/var/run/yolvanex/lsphp-" + version + ".sock")) {
      s.status = "active";
      s.detail = "PHP Unix socket is accepting connections";
    }
    return;
  }
}

}  // namespace

std::vector<serviceDefinition> serviceDefinitions() {
  // The order of the unit names matters to collectServiceStatus: it stops at the first active unit
  // and otherwise keeps the state of the last one present.
  std::vector<serviceDefinition> defs = {
      {"openlitespeed",
       "OpenLiteSpeed",
       "Web Server",
       {"lsws", "openlitespeed", "ols", "litespeed"},
       80},
      {"nginx", "Nginx", "Web Server", {"nginx"}, 80},
      {"apache", "Apache", "Web Server", {"apache2", "httpd"}, 80},
      {"mariadb", "MariaDB / MySQL", "Database", {"mariadb", "mysql", "mysqld"}, 3306},
      {"postgresql", "PostgreSQL", "Database", {"postgresql"}, 5432},
      {"redis", "Redis", "Cache", {"redis-server", "redis"}, 6379},
      {"memcached", "Memcached", "Cache", {"memcached"}, 11211},
      {"powerdns", "PowerDNS", "DNS", {"pdns", "powerdns"}, 53},
      {"bind", "BIND", "DNS", {"named", "bind9"}, 53},
      {"mail_server", "Exim", "Mail SMTP", {"exim4", "exim"}, 25},
      {"postfix", "Postfix", "Mail SMTP", {"postfix"}, 25},
      {"dovecot", "Dovecot", "Mail IMAP", {"dovecot"}, 143},
      {"pureftpd", "Pure-FTPd", "FTP", {"pure-ftpd", "pure-ftpd-mysql", "pureftpd"}, 21},
      {"firewall", "Firewall", "Security", {"ufw", "firewalld"}, 0},
      {"ssh", "SSH", "Remote Access", {"ssh", "sshd"}, 22},
  };
  // "8.2" yields the id "php82", which the "php" alias in collectServiceStatus relies on. The
  // category text "PHP Runtime" is what makes a row eligible for ProbePHPRuntime.
  for (const std::string version : {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}) {
    std::string digits = version;
    std::erase(digits, '.');
    defs.push_back({"php" + digits,
                    "PHP " + version,
                    "PHP Runtime",
                    {"yolvanex-php-" + version, "lsphp" + digits, "php" + version + "-fpm",
                     "php-fpm" + digits},
                    0});
  }
  return defs;
}

core::Json ToJson(const serviceStatus& s) {
  core::Json j = {{"id", s.id},
                  {"name", s.name},
                  {"category", s.category},
                  {"status", s.status},
                  {"detail", s.detail},
                  {"installed", s.installed},
                  {"configured", s.configured},
                  {"scaffold", s.scaffold}};
  // The key is left out for port 0, so the firewall and PHP rows carry no "port" at all.
  if (s.port != 0) j["port"] = s.port;
  return j;
}

unitProperties parseUnitProperties(std::string_view block) {
  unitProperties props;
  for (std::string_view lines = block; !lines.empty();) {
    const size_t nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    // The npos case needs its own branch: npos + 1 wraps to 0, so a last line without a newline
    // would be read forever.
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return props;
}

std::map<std::string, unitProperties, std::less<>> parseServiceUnits(std::string_view text) {
  std::map<std::string, unitProperties, std::less<>> units;
  // Trimming keeps leading blanks from becoming part of the first key, which would hide that
  // block's Id.
  std::string_view rest = core::TrimSpace(text);
  while (!rest.empty()) {
    const size_t end = rest.find("\n\n");
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const unitProperties props = parseUnitProperties(part);
    const auto id = props.find("Id");
    if (id == props.end() || id->second.empty()) continue;
    // Each name gets its own copy of the properties, and a later block overwrites an earlier one
    // under the same name.
    units[id->second] = props;
    if (const auto names = props.find("Names"); names != props.end()) {
      for (std::string_view name : core::Fields(names->second)) units[std::string(name)] = props;
    }
  }
  return units;
}

std::pair<std::string, std::string> classifyServiceUnit(const unitProperties& unit) {
  // A missing property reads as empty, so a unit without ActiveState matches none of the cases and
  // becomes "unknown".
  const auto get = [&](std::string_view key) {
    const auto it = unit.find(key);
    return it == unit.end() ? std::string() : it->second;
  };
  const std::string state = get("ActiveState");
  if (state == "active") return {"active", "Service active (" + get("SubState") + ")"};
  if (state == "failed") return {"failed", "Service failed; check service logs"};
  if (state == "inactive") return {"stopped", "Service is stopped"};
  if (state == "reloading" || state == "activating" || state == "deactivating") {
    return {"transitioning", "Service is " + state};
  }
  return {"unknown", "Service state could not be verified"};
}

std::vector<serviceStatus> collectServiceStatus(const core::Context& ctx,
                                                const std::vector<std::string>& configured) {
  const std::vector<serviceDefinition> defs = serviceDefinitions();
  // Id and Names are requested because parseServiceUnits builds its keys from them, LoadState
  // because it tells an existing unit from a name that was merely asked for.
  exec::Command show{
      .program = "systemctl",
      .args = {"show", "--no-pager", "--property=Id,Names,LoadState,ActiveState,SubState"}};
  for (const serviceDefinition& def : defs) {
    for (const std::string& unit : def.units) show.args.push_back(unit + ".service");
  }
  const core::Context bounded = ctx.WithTimeout(kServiceManagerDeadline);
  // The text is parsed even when the command failed, so the blocks that did arrive still count;
  // the flag matters only when there are none.
  const auto [shown, shown_ok] = Output(bounded, show);
  bounded.Cancel();
  const auto units = parseServiceUnits(shown);

  std::set<std::string, std::less<>> wanted(configured.begin(), configured.end());
  // "php" and "mysql" are no definition ids, so they are mapped to the rows that stand for them.
  if (wanted.contains("php")) wanted.insert("php82");
  if (wanted.contains("mysql")) wanted.insert("mariadb");

  std::vector<serviceStatus> out;
  for (const serviceDefinition& def : defs) {
    serviceStatus s{.id = def.id,
                    .name = def.name,
                    .category = def.category,
                    .status = "not_installed",
                    .detail = "No service unit detected",
                    .configured = wanted.contains(def.id),
                    .port = def.port};
    for (const std::string& unit : def.units) {
      const auto it = units.find(unit + ".service");
      if (it == units.end()) continue;
      // systemctl show also prints a block for a unit that does not exist, so being in the map
      // does not yet mean installed.
      if (const auto load = it->second.find("LoadState");
          load != it->second.end() && load->second == "not-found") {
        continue;
      }
      s.installed = true;
      std::tie(s.status, s.detail) = classifyServiceUnit(it->second);
      // An active unit ends the search; any other state may be overwritten by the next name. With
      // lsws inactive and openlitespeed active, "stopped" is set first and then replaced by
      // "active".
      if (s.status == "active") break;
    }
    if (def.category == "PHP Runtime" && !s.installed) ProbePHPRuntime(s);
    if (def.id == "firewall") {
      // ufw.service is looked up by name so that a host with only firewalld keeps the state of
      // that unit.
      const auto ufw = units.find("ufw.service");
      if (ufw != units.end()) {
        const auto load = ufw->second.find("LoadState");
        // The caller's ctx is passed on because `bounded` has already been cancelled.
        if (load != ufw->second.end() && load->second == "loaded") ProbeFirewall(ctx, s);
      }
    }
    // A single parsed block, even a not-found one, shows that the service manager answered, and
    // the row then stays "not_installed". A PHP runtime found on disk is installed and is not
    // touched here.
    if (!s.installed && !shown_ok && units.empty()) {
      s.status = "unknown";
      s.detail = "Service manager is unavailable";
    }
    // "unknown" alone does not list a row: without a service manager, services that are not
    // configured stay out.
    if (s.installed || s.configured) out.push_back(std::move(s));
  }

  // Certbot has no row in the definition table, so the search path decides whether it is
  // installed.
  const bool certbot = exec::LookPath("certbot").has_value();
  const bool letsencrypt =
      std::find(configured.begin(), configured.end(), "letsencrypt") != configured.end();
  if (certbot || letsencrypt) {
    out.push_back({.id = "letsencrypt",
                   .name = "Let's Encrypt / Certbot",
                   .category = "SSL",
                   .status = certbot ? "installed" : "not_installed",
                   .detail = certbot ? "Certificate tool installed; runs on demand"
                                     : "Certbot executable not found",
                   .installed = certbot,
                   .configured = letsencrypt});
  }
  return out;
}

}  // namespace yolvanex::handlers
