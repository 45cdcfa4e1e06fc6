#pragma once

// The web application built into the executable (library yol_ui_builtin,
// generated from web/dist at build time).

#include <memory>
#include <span>

#include "core/fs.h"
#include "ui/embedded_fs.h"

namespace yolvanex::ui {

// Every file of web/dist, named "dist/<path>".
std::span<const EmbeddedEntry> BuiltinFiles();

// The application's file tree for the static file handler and the build hash.
std::shared_ptr<const core::FileSystem> SPA();

}  // namespace yolvanex::ui
