#pragma once

// Which environment the daemon runs in, whether technical details stay
// hidden, and which other hosting panel shares the host. Nothing here is
// cached: every call reads the environment variables and the file system
// afresh, so a changed variable or a panel installed later counts at once.
// None of these can fail; unreadable or unexpected values count as absent.

#include <string>
#include <string_view>

namespace yolvanex::auth {

// The service's environment file; a host with it runs in production unless
// told otherwise.
inline constexpr std::string_view kServiceEnvFile = "/etc/yolvanex/yolvanex.env";

// "development", "staging" or "production".
std::string yolEnvironment();

// True when answers and headers must not show technical details.
bool NoTechBanner();

// "NATIVE" (no other panel), "CYBERPANEL", "CPANEL" or "PLESK".
std::string PanelNeighbour();

// True when another panel owns the host, so that this one must not change it.
bool CoexistenceReadOnly();

// The neighbouring panel's integration switch; it is only reported.
bool IsCyberPanelIntegrationEnabled();

namespace internal {
// The variable's value trimmed, or empty when it is not set.
std::string TrimmedEnv(const char* name);
}  // namespace internal

}  // namespace yolvanex::auth
