#pragma once

// The file manager over one root directory: the administrator's sites root,
// built once at start, or a website's document root or home, built per
// request by the website file routes.

#include <string>

#include "db/db.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::handlers {

struct FilesHandler {
  std::string RootDir;
  db::DB* WebDB = nullptr;
  // True when the root is a website's home rather than a sites root.
  bool SiteHome = false;
  // The website's public address, for links to its files; empty when none.
  std::string PublicURL;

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
};

}  // namespace yolvanex::handlers
