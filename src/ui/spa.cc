/*
 * Picks the file tree behind the web interface and wraps it in the routing layer. SPAFrom asks
 * OverrideTree first; a null result, whether from an unset variable or an unusable directory,
 * leads to the "dist" folder of the built-in table. The choice is made once per call, so changing
 * the variable later does not affect a tree already returned.
 */
#include "ui/spa.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/gotext.h"
#include "log/log.h"
#include "ui/dir_fs.h"
#include "ui/spa_fs.h"

namespace yolvanex::ui {
namespace {

constexpr std::string_view kOverrideVariable = "YOLVANEX_SPA_OVERRIDE_DIR";
constexpr std::string_view kOverrideTip =
    "after changing the front end, rebuild it (npm --prefix web run build) and reload the browser";
constexpr std::string_view kBuildHelp =
    "build the front end into web/dist (npm --prefix web run build), then rebuild yolvanex";

// A directory that happens to be named index.html does not count, hence the Stat after a
// successful Open.
bool HasIndexPage(const core::FileSystem& tree) {
  auto index = tree.Open("index.html");
  if (!index) return false;
  auto info = (*index)->Stat();
  return info && !info->is_dir;
}

// The override directory when it can be served, else null (after logging why).
std::shared_ptr<const core::FileSystem> OverrideTree() {
  const char* value = std::getenv(std::string(kOverrideVariable).c_str());
  // A null value would be invalid input for a string, so it becomes "". Trimming makes a value of
  // blanks equal to an unset one, which falls back without a log line.
  const std::string dir(core::TrimSpace(value == nullptr ? "" : value));
  if (dir.empty()) return nullptr;

  struct stat st;
  // errno is saved at once because later calls may change it. Zero means that st was filled in,
  // and the condition below reads st.st_mode in that case alone.
  const int stat_errno = ::stat(dir.c_str(), &st) == 0 ? 0 : errno;
  if (stat_errno != 0 || !S_ISDIR(st.st_mode)) {
    // A path that exists but is no directory has no lookup error to show.
    const log::Value err =
        stat_errno == 0 ? log::Value() : log::Value(core::PathError("stat", dir, stat_errno));
    log::Default().Warn("ui.spa_override_bad_dir", "msg",
                        "YOLVANEX_SPA_OVERRIDE_DIR set but dir missing/invalid — falling back to "
                        "embedded UI",
                        "dir", dir, "err", err);
    return nullptr;
  }
  auto tree = std::make_shared<DirFS>(dir);
  if (HasIndexPage(*tree)) {
    log::Default().Info("ui.spa_override", "msg", "SPA override active — serving UI live from disk",
                        "dir", dir, "tip", kOverrideTip);
    return tree;
  }
  log::Default().Warn(
      "ui.spa_override_missing_index", "msg",
      "YOLVANEX_SPA_OVERRIDE_DIR set but dir has no index.html — falling back to embedded UI",
      "dir", dir);
  return nullptr;
}

}  // namespace

EmbeddedFS mustSub(const EmbeddedFS& files, std::string_view dir) {
  auto sub = files.Sub(dir);
  // Fatal ends the process, which is what makes the dereference below valid.
  if (!sub)
    log::Default().Fatal(7, "ui.embed_dist_missing", "error", sub.error(), "help", kBuildHelp);
  return std::move(*sub);
}

std::shared_ptr<const core::FileSystem> SPAFrom(std::span<const EmbeddedEntry> builtin) {
  if (auto tree = OverrideTree()) return std::make_shared<spaFS>(std::move(tree));
  // The temporary full tree may go away after this statement: the subtree has its own entry list,
  // whose views refer to the bytes behind `builtin`.
  return std::make_shared<spaFS>(
      std::make_shared<EmbeddedFS>(mustSub(EmbeddedFS(builtin), "dist")));
}

}  // namespace yolvanex::ui
