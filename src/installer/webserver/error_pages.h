#pragma once

// The error-page set of a directory (a website's site directory, or the
// default virtual host's document root): the pages the web server shows for
// 403, 404, 500, 502 and 503 and the configuration block that serves them
// under the reserved prefix /__yol_errors/.

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::installer {

inline constexpr std::string_view kErrorPagesDirName = ".yol-error-pages";
inline constexpr std::array<int, 5> kErrorPageCodes = {403, 404, 500, 502, 503};

// The configuration block serving the pages of `page_dir`.
std::string errorPagesBlock(std::string_view page_dir);

// Writes the pages into <dir>/.yol-error-pages, a root-owned 0755 directory
// reached through handles only: the directories around it may belong to
// others, so a link swapped in anywhere below `dir` is never followed. Each
// page is recorded through the audited writer's history, then, unless it
// already holds what it should, replaced with a temporary file renamed
// within the page directory. Returns errorPagesBlock of the page directory.
core::Result<std::string> provisionErrorPages(std::string_view dir);

}  // namespace yolvanex::installer
