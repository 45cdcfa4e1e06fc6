#include "auth/environment.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "core/files.h"
#include "core/gotext.h"

namespace yolvanex::auth {
namespace internal {

std::string TrimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(core::TrimSpace(value));
}

}  // namespace internal

namespace {

using core::PathExists;
using internal::TrimmedEnv;

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The environment a variable names, or empty when it names none.
std::string EnvironmentFrom(const char* variable) {
  const std::string word = core::ToLowerASCII(TrimmedEnv(variable));
  if (word == "dev" || word == "development") return "development";
  if (word == "prod" || word == "production") return "production";
  if (word == "staging") return "staging";
  return {};
}

}  // namespace

std::string yolEnvironment() {
  for (const char* variable : {"YOLVANEX_ENVIRONMENT", "YOL_ENV"}) {
    if (std::string env = EnvironmentFrom(variable); !env.empty()) return env;
  }
  // A development password only makes sense on a developer's machine, so
  // its mere presence, even empty, says so.
  if (std::getenv("YOLVANEX_DEV_ADMIN_PASSWORD") != nullptr) return "development";
  return PathExists(kServiceEnvFile) ? "production" : "development";
}

bool NoTechBanner() {
  const std::string word = core::ToLowerASCII(TrimmedEnv("YOLVANEX_NO_TECH_BANNER"));
  if (word == "1" || word == "yes" || word == "on" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  const std::string env = yolEnvironment();
  return env == "production" || env == "staging";
}

std::string PanelNeighbour() {
  const std::string named = ToUpperASCII(TrimmedEnv("YOLVANEX_PANEL_NEIGHBOUR"));
  if (named == "PLESK" || named == "CPANEL" || named == "NATIVE" || named == "CYBERPANEL") {
    return named;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kProbes{{
      {"/usr/local/CyberCP", "CYBERPANEL"},
      {"/usr/local/cpanel/cpanel", "CPANEL"},
      {"/usr/local/psa", "PLESK"},
  }};
  for (const auto& [path, neighbour] : kProbes) {
    if (PathExists(path)) return std::string(neighbour);
  }
  return "NATIVE";
}

bool CoexistenceReadOnly() { return PanelNeighbour() != "NATIVE"; }

bool IsCyberPanelIntegrationEnabled() {
  const std::string word = core::ToLowerASCII(TrimmedEnv("YOLVANEX_CYBERPANEL_ENABLED"));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

}  // namespace yolvanex::auth
