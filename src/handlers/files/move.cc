// Moving items into another folder. In a website's home an item that leaves
// or enters the public part gets the modes and web-server lists of its new
// place, or goes back where it was; once something left the public part the
// web server is restarted so that it stops serving cached copies.

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "core/confined_dir.h"
#include "core/context.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "handlers/files/ownership.h"
#include "http/request.h"
#include "server/request_log.h"

namespace yolvanex::handlers {

namespace files_testing {
// Called with the new path after the rename and before the permissions are applied. A failure it
// returns is handled like a failed permission change, which lets a test reach the rollback.
std::function<core::Status(const std::string& destination)> beforeMovedPermissions;
}  // namespace files_testing

namespace {

constexpr auto kRestartTimeout = std::chrono::seconds(30);

}  // namespace

// The uid is a parameter so that both forms can be had without changing user. "--" ends sudo's own
// options, and stderr joins stdout so that the caller's log has the command's messages.
exec::Command webServerRestartCommand(uid_t effective_uid) {
  if (effective_uid == 0) {
    return {.program = "/usr/bin/systemctl",
            .args = {"restart", "lsws"},
            .stderr_to = exec::StderrTo::kStdout};
  }
  return {.program = "/usr/bin/sudo",
          .args = {"--", "/usr/bin/systemctl", "restart", "lsws"},
          .stderr_to = exec::StderrTo::kStdout};
}

// Items are handled one by one, and one that cannot be moved is passed over without failing the
// request. The client learns which moves succeeded from `moved_ids`, so a 200 may well report
// fewer items than were asked for, even none.
void FilesHandler::Move(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  std::vector<std::string> item_ids;
  std::string target_id;
  auto body = http::ReadBody(r, kFilesBodyLimit);
  if (!body ||
      !core::JsonFields()
           .Bind("item_ids", &item_ids)
           .Bind("target_folder_id", &target_id)
           .Decode(*body) ||
      item_ids.empty()) {
    WriteError(w, 400, "invalid request");
    return;
  }
  auto target = resolvePathFromID(target_id);
  if (!target) {
    WriteError(w, 400, "invalid target_folder_id");
    return;
  }
  auto tree = core::ConfinedDir::Open(root());
  // A root that cannot be opened is turned into a failed status, so both cases end in the same 400
  // and `tree` is valid for everything after it.
  auto target_st = tree ? tree->Lstat(fileIDFromPath(*target))
                        : core::Result<struct stat>(std::unexpected(tree.error()));
  if (!target_st || !S_ISDIR(target_st->st_mode)) {
    WriteError(w, 400, "target_folder_id must be a directory");
    return;
  }

  const log::Logger logger = server::RequestLogger(r);
  const std::string base = root();
  // The kernel checks for an existing destination as part of the rename itself, so an entry that
  // appears after the earlier look is not overwritten.
  auto renameNoReplace = [&](const std::string& from, const std::string& to) {
    return tree->Rename(fileIDFromPath(from), fileIDFromPath(to), RENAME_NOREPLACE);
  };
  int64_t moved = 0;
  core::Json moved_ids = core::Json::array();
  bool restart = false;
  for (const std::string& id : item_ids) {
    if (core::TrimSpace(id).empty()) continue;
    auto item = resolvePathFromID(id);
    if (!item || *item == base || fixedSiteDirectory(*item)) continue;
    const std::string name = core::path::Base(*item);
    if (!safeName(name)) continue;
    const std::string destination = core::path::Join(*target, name);
    // The destination has to pass the same resolution as a client's id. The fixed-folder check
    // keeps an item named "private" from taking that place in a site's home, and the last test
    // drops items that are already in the target folder.
    if (!resolvePathFromID(fileIDFromPath(destination)) || fixedSiteDirectory(destination) ||
        destination == *item) {
      continue;
    }
    // Only a definite "does not exist" counts as free; any other failure leaves the item where it
    // is.
    auto taken = tree->Lstat(fileIDFromPath(destination));
    if (taken || !taken.error().Is(core::ErrorKind::kNotExist)) continue;

    // Both sides are worked out before the rename. In the home "/home/u", moving "public_html/x"
    // to "docs" goes from public to private and crosses; moving it to "public_html/y" does not. A
    // crossing tree is checked for links while nothing has been changed yet.
    const bool was_public = publicPath(*item);
    const bool crosses = SiteHome && was_public != publicPath(destination);
    if (crosses && !checkMovableTree(*item)) continue;
    if (files_testing::beforeItemRenamed) files_testing::beforeItemRenamed(destination);
    if (auto st = renameNoReplace(*item, destination); !st) {
      // A name taken since the check is passed over like one taken before.
      if (st.error().sys_errno() != EEXIST) {
        logger.Error("fm move", "err", st.error(), "src", *item, "dst", destination);
      }
      continue;
    }
    if (crosses) {
      core::Status applied = files_testing::beforeMovedPermissions
                                 ? files_testing::beforeMovedPermissions(destination)
                                 : core::Ok();
      if (applied) applied = applyMovedPermissions(destination);
      if (!applied) {
        logger.Error("fm move permissions", "err", applied.error(), "path", destination);
        // The item goes back first, then gets the permissions of its old place again, because the
        // failed attempt may have changed part of the tree. This rename does not replace anything
        // either, so it fails if the old name has been taken meanwhile. The item is not counted in
        // any of these cases.
        if (auto back = renameNoReplace(destination, *item); !back) {
          logger.Error("fm move rollback", "err", back.error(), "src", destination, "dst", *item);
        } else if (auto again = applyMovedPermissions(*item); !again) {
          logger.Error("fm move permission rollback", "err", again.error(), "path", *item);
        }
        continue;
      }
    }
    ++moved;
    // An id is the path below the root, so a moved item has a new one and the client needs it for
    // later requests.
    moved_ids.push_back(fileIDFromPath(destination));
    // Items entering the public part need no restart. The flag is acted on once after the loop,
    // however many items left.
    if (crosses && was_public) restart = true;
  }

  bool restarted = false;
  if (restart && WebDB != nullptr) {
    // The moves are done whether or not the client still waits: the restart
    // runs to its own deadline.
    const core::Context ctx = core::Context::Background().WithTimeout(kRestartTimeout);
    std::string output;
    const core::Status st = exec::RunCommand(
        ctx, webServerRestartCommand(::geteuid()),
        [&output](exec::OutputStream, std::string_view chunk) { output.append(chunk); });
    ctx.Cancel();
    // This value reaches the client only after a successful restart, since a failure returns below
    // with a 500. The moves themselves are kept in that case.
    restarted = true;
    if (!st) {
      logger.Error("fm private move cache invalidation", "err", st.error(), "output", output);
      WriteError(w, 500,
                 "Files moved, but the web server cache could not be cleared. Public URLs may "
                 "temporarily serve cached copies.");
      return;
    }
  }
  core::Json out = core::Json::object();
  out["moved_count"] = moved;
  out["moved_ids"] = std::move(moved_ids);
  out["webserver_restarted"] = restarted;
  WriteJSON(w, 200, true, std::move(out), "");
}

}  // namespace yolvanex::handlers
