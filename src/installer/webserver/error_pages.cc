#include "installer/webserver/error_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "exec/fd.h"
#include "installer/write_managed.h"
#include "templates/error_page.h"

namespace yolvanex::installer {
namespace {

constexpr mode_t kPageDirMode = 0755;
constexpr mode_t kPageMode = 0644;

core::Error NotARealDirectory(std::string_view page_dir) {
  return core::Errorf("error-page directory must be a real directory: {}", page_dir);
}

// The page directory inside `parent`, made when missing and opened without
// following a link; a file or a link in its place is refused. The caller
// owns the descriptor returned.
core::Result<int> OpenPageDir(const exec::Fd& parent, const std::string& page_dir) {
  const char* name = kErrorPagesDirName.data();
  struct stat st {};
  if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(NotARealDirectory(page_dir));
  } else if (errno != ENOENT) {
    return core::Fail(core::PathError("lstat", page_dir, errno));
  }
  if (::mkdirat(parent.get(), name, kPageDirMode) != 0 && errno != EEXIST) {
    return core::Fail(core::PathError("mkdir", page_dir, errno));
  }
  // A link swapped in since the status call fails to open here.
  exec::Fd dir(::openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.open()) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(NotARealDirectory(page_dir));
    return core::Fail(core::PathError("open", page_dir, errno));
  }
  // Whoever owned it before, the pages' directory is root's and not writable
  // by anyone else.
  if (auto st = core::SetOwnerAndMode(dir.get(), page_dir, 0, 0, kPageDirMode); !st) {
    return std::unexpected(st.error());
  }
  return dir.Release();
}

}  // namespace

std::string errorPagesBlock(std::string_view page_dir) {
  std::string block = fmt::format(
      "# BEGIN YOL ERROR PAGES\n"
      "context /__yol_errors/ {{\n"
      "  type static\n"
      "  location {}/\n"
      "  allowBrowse 1\n"
      "  autoIndex 0\n"
      "}}\n",
      page_dir);
  for (int code : kErrorPageCodes) {
    fmt::format_to(std::back_inserter(block),
                   "errorpage {0} {{\n"
                   "  url /__yol_errors/{0}.html\n"
                   "}}\n",
                   code);
  }
  block += "# END YOL ERROR PAGES\n";
  return block;
}

core::Result<std::string> provisionErrorPages(std::string_view dir_path) {
  const std::string page_dir = core::path::Join(dir_path, kErrorPagesDirName);
  auto dir = core::OpenOrMakeDirNoLinks(dir_path, kPageDirMode);
  if (!dir) return std::unexpected(dir.error());
  auto opened_pages = OpenPageDir(*dir, page_dir);
  if (!opened_pages) return std::unexpected(opened_pages.error());
  const exec::Fd pages(*opened_pages);
  for (int code : kErrorPageCodes) {
    auto page = templates::RenderErrorPage(code);
    if (!page) return std::unexpected(page.error());
    if (auto st =
            writeManagedAt(pages.get(), page_dir, fmt::format("{}.html", code), *page, kPageMode);
        !st) {
      return std::unexpected(st.error());
    }
  }
  return errorPagesBlock(page_dir);
}

}  // namespace yolvanex::installer
