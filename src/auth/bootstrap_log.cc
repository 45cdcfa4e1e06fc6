#include "auth/bootstrap_log.h"

#include <algorithm>
#include <mutex>

#include "auth/environment.h"
#include "core/files.h"
#include "core/gotext.h"
#include "log/global.h"

namespace yolvanex::auth {

std::string sanitizeBaseURL(std::string_view url) {
  url = core::TrimSpace(url);
  if (url.empty()) return "(not set)";
  std::string out(url);
  const size_t scheme_end = out.find("://");
  if (scheme_end == std::string::npos) return out;
  const size_t authority = scheme_end + 3;
  const size_t authority_end = std::min(out.find_first_of("/?#", authority), out.size());
  // A password may itself hold "@": the user information runs to the last
  // "@" of the authority, not the first.
  const size_t at = out.rfind('@', authority_end - 1);
  if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  return out;
}

void LogBootstrapState(std::optional<log::Logger> logger) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const std::string skip_verify =
        core::ToLowerASCII(internal::TrimmedEnv("YOLVANEX_CYBERPANEL_INSECURE_SKIP_VERIFY"));
    const std::string base_url = internal::TrimmedEnv("YOLVANEX_CYBERPANEL_BASE_URL");
    logger.value_or(log::Default())
        .WithComponent("auth.bootstrap")
        .Info("panel coexistence state resolved", "yol_env", yolEnvironment(), "panel_neighbour",
              PanelNeighbour(), "cyberpanel_api_enabled", IsCyberPanelIntegrationEnabled(),
              "cyberpanel_base_sanitized", sanitizeBaseURL(base_url),
              "cyberpanel_insecure_skip_verify", skip_verify == "1" || skip_verify == "true",
              "env_file_exists", core::PathExists(kServiceEnvFile), "yolvanex_port_env",
              internal::TrimmedEnv("YOLVANEX_PORT"));
  });
}

}  // namespace yolvanex::auth
