/*
 * Serves files from a table of paths and bytes held in memory, through a sorted vector of views.
 * The constructor wraps the table's pointers and sorts them by path; Open looks for an exact path
 * first and otherwise asks IsDir whether some path lies below the name. Sub builds a second tree
 * from the matching entries with their prefix cut off. The bytes are not copied, so the table's
 * memory must outlive the trees and the files opened from them.
 */
#include "ui/embedded_fs.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/paths.h"

namespace yolvanex::ui {
namespace {

class EmbeddedFile final : public core::File {
 public:
  EmbeddedFile(std::string_view name, std::string_view data, bool is_dir)
      : name_(name), data_(data), is_dir_(is_dir) {}

  core::Result<core::FileInfo> Stat() const override {
    return core::FileInfo{.name = core::path::Base(name_),
                          .size = static_cast<std::int64_t>(data_.size()),
                          .is_dir = is_dir_};
  }

  core::Result<std::size_t> ReadAt(std::span<char> out, std::int64_t offset) const override {
    if (is_dir_) return core::Fail("read {}: is a directory", name_);
    if (offset < 0) return core::Fail("read {}: negative offset", name_);
    // Reading at or past the end gives zero bytes, not an error, and this check keeps the
    // subtraction below from wrapping. With 10 bytes of data, offset 7 and a 7-byte buffer, n is
    // min(7, 3) = 3.
    if (static_cast<std::uint64_t>(offset) >= data_.size()) return 0;
    const std::size_t n = std::min(out.size(), data_.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }

  std::optional<std::string_view> Contents() const override {
    if (is_dir_) return std::nullopt;
    return data_;
  }

 private:
  std::string name_;
  std::string_view data_;
  bool is_dir_;
};

}  // namespace

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedEntry> entries) {
  entries_.reserve(entries.size());
  for (const EmbeddedEntry& e : entries) {
    entries_.push_back({{e.path, e.path_size}, {e.data, e.data_size}});
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

bool EmbeddedFS::IsDir(std::string_view name) const {
  // An empty table has no root folder either.
  if (name == ".") return !entries_.empty();
  const std::string prefix = std::string(name) + "/";
  // Paths with a common prefix are adjacent in byte order, so looking at the first path not less
  // than the prefix is enough. The added slash makes the match end at a whole path component:
  // "dist/_nex" is not a folder just because "dist/_next/a.js" exists.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                             [](const Entry& e, const std::string& p) { return e.path < p; });
  return it != entries_.end() && it->path.starts_with(prefix);
}

core::Result<std::unique_ptr<core::File>> EmbeddedFS::Open(std::string_view name) const {
  if (!core::ValidPath(name)) return std::unexpected(core::InvalidPathError(name));
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.path < n; });
  if (it != entries_.end() && it->path == name) {
    return std::make_unique<EmbeddedFile>(name, it->data, false);
  }
  if (IsDir(name)) return std::make_unique<EmbeddedFile>(name, std::string_view(), true);
  return std::unexpected(core::NotExistError(name));
}

core::Result<EmbeddedFS> EmbeddedFS::Sub(std::string_view dir) const {
  if (!core::ValidPath(dir)) return core::Fail("sub {}: invalid name", dir);
  if (dir == ".") return *this;
  if (!IsDir(dir)) return core::Fail("sub {}: no such folder in the built-in files", dir);
  const std::string prefix = std::string(dir) + "/";
  EmbeddedFS sub;
  for (const Entry& e : entries_) {
    // Cutting the same prefix off sorted paths leaves them sorted, so the new tree can be searched
    // without another sort.
    if (e.path.starts_with(prefix)) sub.entries_.push_back({e.path.substr(prefix.size()), e.data});
  }
  return sub;
}

}  // namespace yolvanex::ui
