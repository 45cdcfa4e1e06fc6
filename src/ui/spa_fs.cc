/*
 * Resolves a requested path to a page of the static export. spaFS::Open tries the path itself
 * through OpenPage, then the website and mailbox templates, then the root page, and the first of
 * these that applies decides. The template functions work on the text of the path alone and return
 * nullopt when it does not fit their route, which lets Open move on to the next step.
 */
#include "ui/spa_fs.h"

#include <re2/re2.h>

#include <array>
#include <vector>

namespace yolvanex::ui {
namespace {

// Compiled once when the program starts.
const RE2 kWebsiteKey("^[a-zA-Z0-9][a-zA-Z0-9.-]*$");
// A numeric id has no leading zero, so "mailbox/7" matches and "mailbox/07" does not. The optional
// group admits index.html as the sole further component.
const RE2 kMailboxPath(
    R"(^mailbox/(?:[1-9][0-9]*|placeholder|[a-zA-Z0-9._-]+@[a-zA-Z0-9.-]+)(/index\.html)?$)");

constexpr std::array<std::string_view, 8> kWebsiteSections = {
    "overview", "dns", "email", "files", "rewrite", "settings", "ssl", "vhost"};

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "websites//dns" gives "websites", "" and "dns", and the empty key then
// fails kWebsiteKey. The parts are views into the argument and must not outlive it.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t slash; (slash = s.find('/')) != std::string_view::npos;) {
    parts.push_back(s.substr(0, slash));
    s.remove_prefix(slash + 1);
  }
  parts.push_back(s);
  return parts;
}

bool IsWebsiteSection(std::string_view s) {
  for (std::string_view section : kWebsiteSections) {
    if (s == section) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> websiteTemplate(std::string_view name) {
  const std::vector<std::string_view> parts = Split(TrimSlashes(name));
  if (parts.size() < 2 || parts[0] != "websites" || !RE2::FullMatch(parts[1], kWebsiteKey)) {
    return std::nullopt;
  }
  const std::string placeholder = "websites/placeholder";
  if (parts.size() == 2) return placeholder;
  if (parts.size() == 3 && parts[2] == "index.html") return placeholder + "/index.html";
  // An unknown section gives no template, so "websites/42/unknown" ends at the root page and not
  // at a placeholder that does not exist.
  if (!IsWebsiteSection(parts[2])) return std::nullopt;
  const std::string section = placeholder + "/" + std::string(parts[2]);
  if (parts.size() == 3) return section;
  if (parts.size() == 4 && parts[3] == "index.html") return section + "/index.html";
  return std::nullopt;
}

std::optional<std::string> mailboxTemplate(std::string_view name) {
  const std::string_view trimmed = TrimSlashes(name);
  if (!RE2::FullMatch(trimmed, kMailboxPath)) return std::nullopt;
  if (trimmed.ends_with("/index.html")) return "mailbox/placeholder/index.html";
  return "mailbox/placeholder";
}

core::Result<std::unique_ptr<core::File>> spaFS::OpenPage(std::string_view name) const {
  auto file = inner_->Open(name);
  if (!file) return file;
  auto info = (*file)->Stat();
  if (!info) return std::unexpected(info.error());
  if (!info->is_dir) return file;
  const std::string index = name == "." ? "index.html" : std::string(name) + "/index.html";
  // The error names the folder that was asked for, not the index page that was tried.
  if (!inner_->Open(index)) return std::unexpected(core::NotExistError(name));
  return file;
}

core::Result<std::unique_ptr<core::File>> spaFS::Open(std::string_view name) const {
  auto page = OpenPage(name);
  if (page) return page;
  // Once a template applies, its result is final: a missing placeholder is reported under its own
  // name and does not fall through to the root page.
  if (auto mapped = websiteTemplate(name)) return inner_->Open(*mapped);
  if (auto mapped = mailboxTemplate(name)) return inner_->Open(*mapped);
  if (auto root = inner_->Open("index.html")) return root;
  // Without a root page the caller gets the error for the name it asked for, not one about
  // index.html.
  return page;
}

}  // namespace yolvanex::ui
