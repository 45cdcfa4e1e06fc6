#pragma once

// The file manager over one root directory: the administrator's sites root,
// built once at start, or a website's document root or home, built per
// request by the website file routes.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "exec/command.h"
#include "handlers/files/ownership.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "installer/siteruntime/site_account.h"

namespace yolvanex::handlers {

class ZipReader;

// Held by every save of the process, the administrator's and each website's
// alike, from before its body is read until its answer is written.
extern std::mutex fileManagerWriteMu;

namespace files_testing {
// Called by a save once its temporary file holds the content; a failure it
// returns fails the save there. Empty in the product.
extern std::function<core::Status()> afterTemporaryWritten;
// Called by a rename or move between its check that the destination is free
// and the rename itself, with the destination's path. Empty in the product.
extern std::function<void(const std::string& destination)> beforeItemRenamed;
// Called by a move before it re-applies the modes of a crossing item's new
// place; a failure it returns fails that step. Empty in the product.
extern std::function<core::Status(const std::string& destination)> beforeMovedPermissions;
// Called by a website's file request of the site directory between the
// check of its document root and the check of the directory itself. Empty
// in the product.
extern std::function<void()> betweenSiteRootChecks;
}  // namespace files_testing

// The command that restarts the web server so that it drops cached copies:
// systemctl itself as root, else through sudo.
exec::Command webServerRestartCommand(uid_t effective_uid);

struct FilesHandler {
  std::string RootDir;
  db::DB* WebDB = nullptr;
  // True when the root is a website's home rather than a sites root.
  bool SiteHome = false;
  // The website's public address, for links to its files; empty when none.
  std::string PublicURL;

  // The confined absolute path of an item id (a path relative to the root;
  // blanks around it, backslashes and one leading "/" do not change what it
  // names). It stays below the root, is none of the folders host
  // provisioning keeps in a site directory, and passes through no link; it
  // need not exist. Errors: "path outside root directory", "managed website
  // directory is protected", "symlinks and unreadable paths are not allowed".
  core::Result<std::string> resolvePathFromID(std::string_view id) const;
  // resolvePathFromID of an entry a tree walk that began at `start` reached:
  // the start resolves in full, every entry below it by the textual rules
  // and as itself no link, for the walk came to it through handles of the
  // folders above it, opened without following links. A walk thus costs a
  // step per entry, not one per level above each entry.
  core::Result<WalkStep> resolveWalkedEntry(const FileEntry& entry, std::string_view start) const;
  // The item id of a path inside the root; empty for the root itself and for
  // a path no relative path leads to.
  std::string fileIDFromPath(std::string_view path) const;
  // Whether the clean absolute path is a structural folder of the tree (the
  // sites root, a site directory, its public_html or private), which no
  // operation may create, move, delete, overwrite or rename.
  bool fixedSiteDirectory(std::string_view path) const;
  // Whether the clean absolute path lies in the part the web server serves.
  bool publicPath(std::string_view path) const;

  // Hands the entry at the absolute path (inside the root) to its owner: a
  // private website entry first loses its access lists and gets the private
  // mode; below the sites root the owner and group become the website's
  // runtime account (the `domains` row of its site directory, whose home
  // must be that directory: else "unexpected runtime identity"); elsewhere,
  // or without a Web store, only the group becomes the writable group. A
  // link is never followed, and a foreign hard link is refused ("unsafe
  // website file").
  core::Status setFileOwnership(std::string_view path) const;
  // A regular file with more than one name that is not the website's runtime
  // account's own: it may be a link planted to a file outside the website,
  // so no change of owner, mode or list is made to it.
  bool foreignHardLink(const FileEntry& entry) const;
  // The runtime account of the website the absolute path lies in; nullopt
  // outside the sites' folders or without a Web store.
  core::Result<std::optional<installer::SiteAccount>> siteRuntimeAccount(
      std::string_view path) const;
  // setFileOwnership of an entry already opened.
  core::Status setFileOwnershipOf(const FileEntry& entry) const;
  // The repair walk: the entry and, when `recursive`, everything below it
  // (depth first, in name order) get ownership, mode and, when public and
  // there is a Web store, exactly the web server's access list entries. A
  // link, a protected folder, a foreign hard link or anything but a folder
  // or a regular file anywhere in the walked area (the direct content of a
  // folder in a walk that is not recursive included) stops the walk.
  core::Status repairTree(std::string_view path, bool recursive) const;
  // Re-applies the public or private scheme of the moved tree's new place to
  // everything in it, adding the web server's entry to existing lists; a
  // link stops it ("symlink in moved directory"). Owners are left as they
  // are.
  core::Status applyMovedPermissions(std::string_view path) const;

  // GET, POST /api/files/list: the entries of one folder of the root.
  void List(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/mkdir: a new folder with website ownership.
  void CreateFolder(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/rename: renames within the same folder.
  void Rename(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/move: moves items, re-applying modes and access lists.
  void Move(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/delete: removes files or trees.
  void Delete(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/upload: a multipart upload of at most 512 MiB.
  void Upload(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/download: one regular file as an attachment.
  void Download(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/preview: an allowed file type shown inline, sandboxed.
  void Preview(http::ResponseWriter& w, http::Request& r);
  // GET, POST /api/files/read: a text file of at most 2 MiB with its version.
  void Read(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/write: saves text after a version check.
  void Write(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/zip: a new ZIP archive, never overwriting.
  void Zip(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/unzip: extracts into a new folder.
  void Unzip(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/permissions: a mode, or repaired ownership and access lists.
  void Permissions(http::ResponseWriter& w, http::Request& r);

 private:
  // What a new file is made from: writes it to the descriptor (`shown`
  // naming it in errors).
  using ContentWriter = std::function<core::Status(int fd, std::string_view shown)>;
  struct ReplaceOptions {
    // The temporary name's start (".yol-save-", ".yol-upload-").
    std::string_view prefix;
    // The mode the temporary file is created with, which the process's
    // file-creation mask or the folder's default access list narrows.
    mode_t create_mode = 0600;
    // The mode set once it is written; none keeps what creation gave.
    std::optional<mode_t> mode;
    // Whether the target exists, whose access list the new file then gets.
    bool existed = false;
    // Linked to its name instead of renamed over it, failing when the name
    // is taken.
    bool create_only = false;
  };
  // Saves what `write` writes under the name `path` (an entry of the
  // directory handle `dir`) through a temporary file beside it: written,
  // given the target's access list when it existed, then the mode, the
  // ownership rule and a flush, then moved into place. The temporary name
  // never outlives the call, and the target stays as it was on any failure.
  core::Status replaceFile(const core::Fd& dir, std::string_view path, const ContentWriter& write,
                           const ReplaceOptions& options) const;
  // Writes the archive of the selected ids into the temporary file `temporary`
  // that is to become `destination`; returns the number of entries.
  core::Result<size_t> packArchive(const core::Context& ctx,
                                   const std::vector<std::string>& item_ids,
                                   const std::string& destination,
                                   const FileEntry& temporary) const;
  // Extracts the archive's entries into the new, empty folder `target` and
  // repairs it; returns the number of entries, passed-over ones included.
  core::Result<size_t> extractArchive(const core::Context& ctx, const ZipReader& zip,
                                      const std::string& target) const;
  // Whether the clean path is a website's private part (outside its
  // document root).
  bool privateWebsitePath(std::string_view path) const;
  // The root in clean form.
  std::string root() const;
  // The id's path after the textual rules of resolvePathFromID, before any
  // look at the file system.
  core::Result<std::string> candidatePath(std::string_view id) const;
  // False, with 500 "file handler not configured" answered, when there is no
  // root.
  bool configured(http::ResponseWriter& w) const;
};

}  // namespace yolvanex::handlers
