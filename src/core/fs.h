#pragma once

// A read-only file tree, as the static file server and the build hash read
// it: names are slash-separated and relative to the tree's root
// ("index.html", "_next/static/app.js", "." for the root itself), never with
// a leading "/" or a "." or ".." element. Implementations live with their
// users: the tree built into the executable, a directory on disk and the web
// application's routing layer over either (all in src/ui).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace yolvanex::core {

struct FileInfo {
  std::string name;  // base name of the opened file ("index.html"; "." for a root)
  std::int64_t size = 0;
  bool is_dir = false;
  // None for files built into the executable: they have no meaningful time.
  std::optional<Time> mod_time;
};

class File {
 public:
  virtual ~File() = default;
  virtual Result<FileInfo> Stat() const = 0;
  // Up to out.size() bytes from `offset`; 0 at the end of the file.
  virtual Result<std::size_t> ReadAt(std::span<char> out, std::int64_t offset) const = 0;
  // The whole content when it already lies in memory, so that it can be sent
  // without a copy; nullopt for files read from disk and for directories.
  virtual std::optional<std::string_view> Contents() const { return std::nullopt; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Errors carry ErrorKind::kNotExist when nothing of that name exists and
  // kInvalid when the name is not a valid tree name.
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// Whether `name` is a tree name: "." or slash-separated elements none of
// which is empty, "." or "..", and no NUL byte.
bool ValidPath(std::string_view name);

// The error of opening a name that is not a valid tree name.
Error InvalidPathError(std::string_view name);
// The error of opening a name that the tree does not have.
Error NotExistError(std::string_view name);

}  // namespace yolvanex::core
