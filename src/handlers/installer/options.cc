// What the first-run page may install here and what stands in the way: the
// host catalogue in display order and a preflight report of the operating
// system, the host name and leftovers of the system's own PHP that would
// collide with the panel's runtimes. The report only informs.

#include <fcntl.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "auth/settings.h"
#include "core/confined_dir.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/gotext.h"
#include "exec/command.h"
#include "exec/lookpath.h"
#include "handlers/common.h"
#include "handlers/installer/handlers.h"
#include "installer/components/host_catalog.h"

namespace yolvanex::handlers {

namespace {

constexpr auto kPackageQueryDeadline = std::chrono::seconds(3);

// Where a system PHP leaves its sockets and pid files; /var/run is often a
// link to /run, whose entries are then reported under both names.
constexpr std::string_view kRuntimeDirs[] = {"/var/run", "/tmp", "/run"};

// The trimmed, non-empty lines of a program's standard output; none when
// it is not on the search path, fails or outlives its deadline.
std::vector<std::string> QueryLines(const core::Context& ctx, std::string_view program,
                                    std::vector<std::string> args) {
  auto path = exec::LookPath(program);
  if (!path) return {};
  std::string out;
  const core::Context bounded = ctx.WithTimeout(kPackageQueryDeadline);
  auto ran = exec::RunCommand(
      bounded, {.program = *path, .args = std::move(args), .stderr_to = exec::StderrTo::kDiscard},
      [&out](exec::OutputStream, std::string_view chunk) { out.append(chunk); });
  if (!ran) return {};
  std::vector<std::string> lines;
  std::string_view rest = out;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = core::TrimSpace(rest.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

// A name of a system PHP's socket or pid file, outside the panel's own.
bool ForeignPHPRuntimeName(std::string_view name) {
  const bool php = name.starts_with("php") || name.starts_with("lsphp");
  const bool runtime =
      name.ends_with(".sock") || name.contains("-fpm.sock") || name.contains(".pid");
  return php && runtime && !name.contains("yolvanex");
}

}  // namespace

installer::Preflight InstallerHandler::buildPreflight(const core::Context& ctx) const {
  installer::Preflight report;
  report.os_id = "unknown";
  report.arch = installer::ProgramArch();
  report.os_pretty = fmt::format("linux ({})", report.arch);
  report.platform = installer::DetectPlatform();
  if (!report.platform.supported) report.warnings.push_back(report.platform.reason);

  if (auto release = core::ReadFile("/etc/os-release"); release) {
    const auto values = installer::ParseOsRelease(*release);
    if (auto id = values.find("ID"); id != values.end()) report.os_id = id->second;
    if (auto pretty = values.find("PRETTY_NAME"); pretty != values.end()) {
      report.os_pretty = pretty->second;
    }
  }

  std::string fqdn;
  if (SystemDB != nullptr) {
    if (auto setting = auth::GetSetting(*SystemDB, "hostname"); setting) fqdn = *setting;
  }
  if (fqdn.empty()) fqdn = systemHostname();
  report.fqdn = fqdn.empty() ? "localhost" : fqdn;

  for (const std::string& package :
       QueryLines(ctx, "dpkg-query", {"-f", "${Package}\\n", "-W", "php[0-9]*"})) {
    if (!package.starts_with("php")) continue;
    report.warnings.push_back(fmt::format(
        "detected system PHP package (dpkg): {0} — may conflict with yolVanex-isolated "
        "/opt/yolvanex/php/* installations. Recommend uninstall via 'apt-get remove --purge {0}' "
        "before provisioning to avoid FPM/socket collisions.",
        package));
  }
  for (const std::string& package : QueryLines(ctx, "rpm", {"-qa", "--qf", "%{NAME}\\n", "php*"})) {
    if (package.size() <= 2 || !package.starts_with("php")) continue;
    report.warnings.push_back(fmt::format(
        "detected system PHP package (rpm): {0} — may conflict with yolVanex-isolated "
        "/opt/yolvanex/php/* installations. Recommend uninstall via 'dnf remove {0}' / 'yum "
        "remove {0}' before provisioning.",
        package));
  }

  for (std::string_view dir : kRuntimeDirs) {
    core::Fd fd(::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.open()) continue;
    auto names = core::ReadDirNames(fd, dir);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!ForeignPHPRuntimeName(name)) continue;
      report.warnings.push_back(fmt::format(
          "PHP socket/pid file outside yolVanex namespace detected: {}/{} — risk of runtime "
          "resource collision between system PHP FPM and yolVanex /var/run/yolvanex/lsphp-*.sock. "
          "Stop system FPM services (systemctl stop php*-fpm) or remove before install.",
          dir, name));
    }
  }
  return report;
}

void InstallerHandler::Options(http::ResponseWriter& w, http::Request& r) {
  installer::OptionsResponse options;
  // The resolved catalogue is shared with every caller: sort a copy.
  options.groups = *installer::ResolveHostCatalog(r.context());
  installer::SortByOrder(options.groups);
  options.preflight = buildPreflight(r.context());
  WriteJSON(w, 200, true, core::Json(options), "");
}

}  // namespace yolvanex::handlers
