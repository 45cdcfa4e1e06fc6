#include "installer/error_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"
#include "exec/fd.h"
#include "installer/write_managed.h"
#include "templates/error_page.h"

namespace yolvanex::installer {
namespace {

constexpr mode_t kPageDirMode = 0755;
constexpr mode_t kPageMode = 0644;

// Opens the absolute, clean directory one element at a time from "/", each
// element from the handle of the one above it and never through a link;
// missing elements are made with `mode`, as MkdirAll would. The caller owns
// the descriptor returned.
core::Result<int> OpenOrMakeRealDir(std::string_view path, mode_t mode) {
  if (!core::path::IsAbs(path) || core::path::Clean(path) != path || core::path::HasNul(path)) {
    return core::Fail(core::PathError("open", path, EINVAL));
  }
  exec::Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return core::Fail(core::PathError("open", "/", errno));
  std::string walked;
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    walked += "/" + name;
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    exec::Fd next(::openat(dir.get(), name.c_str(), kFlags));
    if (!next.open() && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return core::Fail(core::PathError("mkdir", walked, errno));
      }
      next.Reset(::openat(dir.get(), name.c_str(), kFlags));
    }
    struct stat st {};
    if (!next.open()) {
      if (errno != ENOTDIR && errno != ELOOP) {
        return core::Fail(core::PathError("open", walked, errno));
      }
    } else if (::fstat(next.get(), &st) != 0) {
      return core::Fail(core::PathError("stat", walked, errno));
    }
    if (!next.open() || !S_ISDIR(st.st_mode)) {
      return core::Fail("unsafe directory ancestor: {}", walked);
    }
    dir.Reset(next.Release());
  }
  return dir.Release();
}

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
  if (::fchown(dir.get(), 0, 0) != 0) return core::Fail(core::PathError("chown", page_dir, errno));
  if (::fchmod(dir.get(), kPageDirMode) != 0) {
    return core::Fail(core::PathError("chmod", page_dir, errno));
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
  auto opened = OpenOrMakeRealDir(dir_path, kPageDirMode);
  if (!opened) return std::unexpected(opened.error());
  const exec::Fd dir(*opened);
  auto opened_pages = OpenPageDir(dir, page_dir);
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
