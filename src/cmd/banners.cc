/*
 * Builds the texts shown when the daemon starts, as strings that the caller prints. Each banner
 * has a plain form of simple lines and a boxed form put together from Top, Rule, Bottom and rows
 * between them. AdminBanner also chooses by whether output goes to a terminal, and puts the
 * password in the text only if it does.
 */
#include "cmd/banners.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/paths.h"

namespace yolvanex::cmd {

namespace {

// Counts the "═" characters between the two corners, not bytes.
constexpr size_t kFrameWidth = 58;

std::string Frame(std::string_view left, std::string_view right) {
  std::string line(left);
  // "═" takes several bytes in UTF-8, so it is appended as a string; std::string(n, c) can repeat
  // only a single char.
  for (size_t i = 0; i < kFrameWidth; ++i) line += "═";
  line += right;
  line += '\n';
  return line;
}

std::string Top() { return Frame("╔", "╗"); }
std::string Rule() { return Frame("╠", "╣"); }
std::string Bottom() { return Frame("╚", "╝"); }

// A boxed line "║<prefix><value padded>║" where the value is padded with
// blanks to `width` characters (a longer one is not cut).
std::string Padded(std::string_view prefix, std::string_view value, size_t width) {
  // The prefix brings its own left border and is not counted in `width`: a 9-character name padded
  // to 44 is followed by 35 blanks.
  return fmt::format("{}{}║\n", prefix, core::PadRight(value, width));
}

}  // namespace

std::string StartBanner(const StartBannerInfo& info, bool plain) {
  if (plain) return "\nyolVanex starting …\n\n";
  std::string out = "\n" + Top();
  out += "║                    YOLVANEX STARTING                     ║\n";
  out += Bottom();
  out += fmt::format("  Port:       {}\n", info.port);
  out += fmt::format("  DB Dir:     {}\n", info.db_dir);
  out += fmt::format("  Protocol:   {}\n", info.tls ? "HTTPS" : "HTTP");
  out += fmt::format("  URL:        {}://{}:{}/\n", info.tls ? "https" : "http", info.hostname,
                     info.port);
  out += "\n";
  return out;
}

std::string AdminBanner(const AdminBannerInfo& info, bool plain) {
  std::string out;
  // Four layouts, from `terminal` and `plain`. Both terminal branches return, so the code after
  // them runs only without a terminal and must not use info.password.
  if (info.terminal && plain) {
    out += fmt::format("  Admin username: {}\n", info.username);
    out += fmt::format("  Admin password: {}\n", info.password);
    out += fmt::format("  Saved (0600):   {}\n", info.creds_file);
    out += "\n";
    out += "  SAVE THIS PASSWORD NOW — change after login.\n";
    out += "  Reset: sudo adminPass <new_password>\n";
    return out;
  }
  if (info.terminal) {
    out += Top();
    out += "║              DEFAULT ADMIN USER CREATED                 ║\n";
    out += Rule();
    out += Padded("║  Username:  ", info.username, 44);
    out += Padded("║  Password:  ", info.password, 44);
    out += Rule();
    out += Padded("║  Saved (0600): ", info.creds_file, 44);
    out += Rule();
    out += "║  SAVE THIS PASSWORD NOW — change after login!           ║\n";
    out += "║  Reset anytime: sudo adminPass <new_password>           ║\n";
    out += Bottom();
    return out;
  }
  // Under a service manager standard output ends up in a journal that more
  // people can read than the 0600 file, so the password stays out of it.
  if (plain) {
    out += fmt::format("  Admin username: {}\n", info.username);
    out += "  Password NOT shown (journald capture detected).\n";
    out += fmt::format("  Read:  sudo cat {}\n", info.creds_file);
    out += "  Reset: sudo adminPass <new_password>\n";
    return out;
  }
  out += Top();
  out += "║              DEFAULT ADMIN USER CREATED                 ║\n";
  out += Rule();
  out += Padded("║  Username:  ", info.username, 44);
  out += Rule();
  out += "║  Password NOT shown (journald capture detected).        ║\n";
  out += Rule();
  // Only the file name goes here, as the next row gives the full path. "admin_initial_creds" has
  // 19 characters, so 16 blanks follow.
  out += Padded("║  Read (0600): sudo cat ", core::path::Base(info.creds_file), 35);
  // This one is padded by bytes, as its width was counted for ASCII paths.
  std::string full = info.creds_file;
  // The test also guards the subtraction, which is unsigned and would wrap for a path longer than
  // 47 bytes. A path of 37 bytes gets 10 blanks; a longer one stays whole, so that the command can
  // still be copied.
  if (full.size() < 47) full.append(47 - full.size(), ' ');
  out += "║  Read (full): sudo cat " + full + "║\n";
  out += "║  Reset with: sudo adminPass <new_password>              ║\n";
  out += Bottom();
  return out;
}

std::string URLBanner(std::string_view scheme, std::string_view port,
                      const std::vector<std::string>& addresses, bool plain) {
  // Decides only whether the certificate note is added; the scheme is printed as given.
  const bool https = scheme == "https";
  std::string out = "\n";
  if (plain) {
    for (const std::string& addr : addresses) {
      out += fmt::format("  Panel URL: {}://{}:{}/\n", scheme, addr, port);
    }
    if (https)
      out += "  (Self-signed cert — accept browser warning, or set YOLVANEX_TLS_CERT/KEY.)\n";
    return out;
  }
  out += Top();
  out += "║                 ACCESS YOUR PANEL                       ║\n";
  out += Rule();
  for (const std::string& addr : addresses) {
    std::string url = fmt::format("  {}://{}:{}/", scheme, addr, port);
    if (url.size() > 56) url.resize(56);
    out += fmt::format("║ {} ║\n", core::PadRight(url, 56));
  }
  if (https) {
    out += Rule();
    out += "║  NOTE: Self-signed cert → accept browser warning.       ║\n";
    out += "║        Use YOLVANEX_TLS_CERT/KEY for a trusted cert.    ║\n";
  }
  out += Bottom();
  return out;
}

}  // namespace yolvanex::cmd
