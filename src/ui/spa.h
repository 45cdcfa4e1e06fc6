#pragma once

// Choosing the web application's file tree: the tree built into the
// executable, or for front-end development a directory named by
// YOLVANEX_SPA_OVERRIDE_DIR, read live from disk.

#include <memory>
#include <span>
#include <string_view>

#include "core/fs.h"
#include "ui/embedded_fs.h"

namespace yolvanex::ui {

// The application over the override directory when it is set and holds
// index.html, else over the "dist" folder of `builtin`; each choice and
// each fallback is logged through the process-wide logger.
std::shared_ptr<const core::FileSystem> SPAFrom(std::span<const EmbeddedEntry> builtin);

// The folder `dir` of the built-in files. Without it the program cannot
// serve its interface: it logs FATAL "ui.embed_dist_missing" and exits 7.
EmbeddedFS mustSub(const EmbeddedFS& files, std::string_view dir);

}  // namespace yolvanex::ui
