#include <array>
#include <optional>
#include <set>
#include <string>

#include "core/gotext.h"
#include "installer/webserver/site_config_rules.h"
#include "installer/webserver/time_zone_name.h"

namespace yolvanex::installer {
namespace {

// A setting the site may not change: it keeps errors logged into the site's
// own tree and temporary files and sessions inside it.
struct ProtectedSetting {
  std::string_view key;
  std::string value;
  bool any_case = false;  // for the values "on" and "off"
};

std::array<ProtectedSetting, 6> ProtectedSettings(std::string_view site_dir) {
  const std::string dir(site_dir);
  return {{{"expose_php", "off", true},
           {"log_errors", "on", true},
           {"session.cookie_httponly", "1"},
           {"error_log", dir + "/logs/php-error.log"},
           {"session.save_path", dir + "/tmp"},
           {"upload_tmp_dir", dir + "/tmp"}}};
}

// The whole number of a digits-only text without a leading zero; nullopt for
// anything else. Callers only compare it with small bounds, so any text too
// long for 18 digits counts as one huge number.
std::optional<int64_t> PlainNumber(std::string_view digits) {
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n < 100'000'000'000'000'000) n = n * 10 + (c - '0');
  }
  return n;
}

core::Status CheckMegabytes(std::string_view key, std::string_view value, int64_t min) {
  const bool has_unit = value.ends_with('M') || value.ends_with('m');
  std::optional<int64_t> n =
      has_unit ? PlainNumber(value.substr(0, value.size() - 1)) : std::nullopt;
  if (!n) return core::Fail("{} must use megabytes, e.g. 128M", key);
  if (*n < min || *n > 1024) return core::Fail("{} must be between {}M and 1024M", key, min);
  return core::Ok();
}

core::Status CheckWholeNumber(std::string_view key, std::string_view value, int64_t max) {
  auto n = core::Atoi(value);
  if (!n || *n < 1 || *n > max) return core::Fail("{} must be between 1 and {}", key, max);
  return core::Ok();
}

// nullopt when the key is not an editable one.
std::optional<core::Status> CheckEditable(std::string_view key, std::string_view value) {
  if (key == "memory_limit") return CheckMegabytes(key, value, 16);
  if (key == "post_max_size" || key == "upload_max_filesize") return CheckMegabytes(key, value, 1);
  if (key == "max_execution_time" || key == "max_input_time") {
    return CheckWholeNumber(key, value, 300);
  }
  if (key == "max_input_vars") return CheckWholeNumber(key, value, 10000);
  if (key == "date.timezone") {
    if (value.empty() || knownTimeZone(value)) return core::Ok();
    return core::Fail("unknown date.timezone");
  }
  if (key == "display_errors") {
    if (core::EqualFold(value, "On") || core::EqualFold(value, "Off")) return core::Ok();
    return core::Fail("display_errors must be On or Off");
  }
  return std::nullopt;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Status ValidateSitePHPINI(std::string_view text, std::string_view site_dir) {
  if (auto st = ValidateConfigText(text); !st) return st;
  if (auto st = validateConfigQuotes(text, ';'); !st) return st;

  const auto protected_settings = ProtectedSettings(site_dir);
  std::set<std::string, std::less<>> seen;
  auto line_rule = [&](int number, std::string_view raw) -> core::Status {
    const std::string_view line = core::TrimSpace(raw.substr(0, raw.find(';')));
    if (line.empty()) return core::Ok();
    const size_t eq = line.find('=');
    // Keys are lower-cased in ASCII only: full Unicode lower-casing turns
    // the Kelvin sign into "k", and a key PHP does not know must never pass
    // for a protected one.
    std::string key =
        eq == std::string_view::npos ? "" : core::ToLowerASCII(core::TrimSpace(line.substr(0, eq)));
    if (eq == std::string_view::npos || !seen.insert(key).second) {
      return core::Fail("line {}: expected a unique key=value setting without INI sections",
                        number);
    }
    const std::string_view value = TrimQuotes(core::TrimSpace(line.substr(eq + 1)));

    for (const ProtectedSetting& setting : protected_settings) {
      if (setting.key != key) continue;
      if (value == setting.value || (setting.any_case && core::EqualFold(value, setting.value))) {
        return core::Ok();
      }
      return core::Fail("{} is protected; required value is {}", key, setting.value);
    }
    if (auto editable = CheckEditable(key, value)) return *editable;
    return core::Fail("{} is not an editable per-site PHP setting", key);
  };
  if (auto st = forEachConfigLine(text, line_rule); !st) return st;

  for (const ProtectedSetting& setting : protected_settings) {
    if (!seen.contains(setting.key)) {
      return core::Fail("protected setting {} must remain present", setting.key);
    }
  }
  return core::Ok();
}

}  // namespace yolvanex::installer
