/*
 * Answers HTTP requests with files from a tree. The handler maps the URL path to a tree name,
 * opens it, swaps a folder for its index page and passes the open file with its Stat result to
 * ServeContent; failures on the way become a 404, 403 or 500. ServeContent settles preconditions,
 * type and range while the header can still change, then sends the status and streams the body.
 * After that point an error can only cut the body short.
 */
#include "server/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/gotext.h"
#include "core/gotime.h"
#include "core/paths.h"
#include "http/error_reply.h"
#include "http/status.h"
#include "server/conditional.h"
#include "server/content_type.h"

namespace yolvanex::server {
namespace {

constexpr std::string_view kIndexPage = "index.html";

// Holds a length, not an inclusive end: "bytes=0-6" becomes start 0, length 7. ParseRange keeps
// each stored range inside the file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// A non-negative decimal number that fits 63 bits.
std::optional<int64_t> ParseCount(std::string_view s) {
  // Eighteen nines stay below 2^63, so the loop below needs no overflow check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The ranges of a "bytes=" Range header over a file of `size` bytes.
RangeError ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& ranges) {
  ranges.clear();
  if (header.empty()) return RangeError::kNone;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeError::kInvalid;
  bool no_overlap = false;
  std::string_view specs = header.substr(kUnit.size());
  while (true) {
    const size_t comma = specs.find(',');
    const std::string_view spec = core::TrimSpace(specs.substr(0, comma));
    // Empty items between commas are skipped, so "bytes=" alone yields no range and no error, and
    // the whole file is sent.
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view first = core::TrimSpace(spec.substr(0, dash));
      const std::string_view last = core::TrimSpace(spec.substr(dash + 1));
      if (first.empty()) {
        // The last n bytes; the last zero bytes are no bytes at all.
        auto n = ParseCount(last);
        if (!n) return RangeError::kInvalid;
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the file means the whole file; "-3" of 26 bytes gives start 23,
          // length 3.
          const int64_t length = std::min(*n, size);
          ranges.push_back({size - length, length});
        }
      } else {
        auto start = ParseCount(first);
        if (!start) return RangeError::kInvalid;
        // Checked before the end is parsed, so a start beyond the file counts as no overlap
        // whatever follows the dash.
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = ParseCount(last);
          if (!end || *end < *start) return RangeError::kInvalid;
          // The end is inclusive and may lie past the file: "20-999" of 26 bytes is cut to 25,
          // giving length 25 - 20 + 1 = 6.
          ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    specs.remove_prefix(comma + 1);
  }
  // One usable range is enough: "bytes=0-1,99-" on a 26-byte file keeps the first and drops the
  // second without an error.
  if (no_overlap && ranges.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Sends `length` bytes from `start`; stops quietly when the client is gone
// or the file cannot be read any more, since the status is already out.
void SendBytes(http::ResponseWriter& w, const core::File& file, int64_t start, int64_t length) {
  if (auto contents = file.Contents()) {
    (void)w.Write(contents->substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    return;
  }
  std::array<char, 32 * 1024> buf;
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, buf.size()));
    auto n = file.ReadAt(std::span<char>(buf.data(), want), start);
    // Zero bytes means the file ended earlier than its recorded size; without this exit the loop
    // would never finish.
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    // A read may return less than asked for, so the position moves by what arrived, not by the
    // size wanted.
    start += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
}

bool NotInTree(const core::Error& err) {
  // An invalid name cannot exist in the tree; neither can a name below a
  // file or one that leads out of the tree through a link.
  if (err.Is(core::ErrorKind::kNotExist) || err.Is(core::ErrorKind::kInvalid)) return true;
  const int e = err.sys_errno();
  return e == ENOTDIR || e == ELOOP || e == EXDEV;
}

// The missing-file test comes first and everything unrecognised ends as a 500. The texts are
// fixed, so no detail of the error reaches the client.
void WriteOpenError(http::ResponseWriter& w, const core::Error& err) {
  if (NotInTree(err)) {
    http::Error(w, "404 page not found", http::kStatusNotFound);
  } else if (err.Is(core::ErrorKind::kPermission)) {
    http::Error(w, "403 Forbidden", http::kStatusForbidden);
  } else {
    http::Error(w, "500 Internal Server Error", http::kStatusInternalServerError);
  }
}

// The tree's name for a URL path: "/" is ".", others lose the leading "/".
std::string TreeName(std::string_view url_path) {
  // The slash is added before cleaning so that "docs" and "/docs" give the same name, and so that
  // the substr below has a slash to drop.
  std::string cleaned = core::path::Clean(url_path.starts_with('/') ? std::string(url_path)
                                                                    : "/" + std::string(url_path));
  if (cleaned == "/") return ".";
  return cleaned.substr(1);
}

}  // namespace

void ServeContent(http::ResponseWriter& w, const http::Request& r, const core::File& file,
                  const core::FileInfo& info) {
  http::Header& h = w.Header();
  // A time of zero seconds counts as no time at all, and no Last-Modified is sent.
  if (info.mod_time && info.mod_time->unix_sec != 0) {
    h.Set("Last-Modified", core::FormatHTTPDate(*info.mod_time));
  }
  std::string range_header;
  // Last-Modified must be set before this call, because true means the response is already
  // complete. Otherwise range_header holds the range to honour, and an empty one selects the whole
  // file.
  if (checkPreconditions(w, r, info.mod_time, range_header)) return;

  // A type set beforehand wins. If the read for sniffing fails, the type is judged from zero bytes
  // and the request goes on.
  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(core::path::Ext(info.name));
    if (type.empty()) {
      std::array<char, kSniffLen> head;
      auto n = file.ReadAt(head, 0);
      type = DetectContentType(std::string_view(head.data(), n ? *n : 0));
    }
    h.Set("Content-Type", type);
  }

  const int64_t size = info.size;
  std::vector<ByteRange> ranges;
  switch (ParseRange(range_header, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      // Clients that put a Range on every request still get an empty file.
      if (size == 0) break;
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      http::Error(w, "invalid range: failed to overlap", http::kStatusRequestedRangeNotSatisfiable);
      return;
    case RangeError::kInvalid:
      http::Error(w, "invalid range", http::kStatusRequestedRangeNotSatisfiable);
      return;
  }

  int code = http::kStatusOK;
  int64_t start = 0;
  int64_t length = size;
  // Only exactly one range makes a 206. With "bytes=0-1,4-5" two are stored, so code, start and
  // length keep their whole-file values.
  if (ranges.size() == 1) {
    code = http::kStatusPartialContent;
    start = ranges[0].start;
    length = ranges[0].length;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
  }
  h.Set("Accept-Ranges", "bytes");
  // The length counts the file's own bytes, so it is left out once a Content-Encoding is declared.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(length));
  // Headers have to be complete here. HEAD gets the same ones as GET, including Content-Length,
  // and skips only the body.
  w.WriteHeader(code);
  if (r.method != "HEAD") SendBytes(w, file, start, length);
}

http::Handler staticFileServerNoRedirect(std::shared_ptr<const core::FileSystem> tree) {
  // The paths a file server would redirect ("/docs" to "/docs/",
  // "/index.html" to "/") are simply answered with the page they lead to.
  return [tree = std::move(tree)](http::ResponseWriter& w, http::Request& r) {
    const std::string name = TreeName(r.path);
    auto file = tree->Open(name);
    if (!file) return WriteOpenError(w, file.error());
    auto info = (*file)->Stat();
    if (!info) return WriteOpenError(w, info.error());
    if (info->is_dir) {
      // The root is named ".", so its index is plain "index.html" and not "./index.html".
      const std::string index =
          name == "." ? std::string(kIndexPage) : name + "/" + std::string(kIndexPage);
      auto index_file = tree->Open(index);
      if (!index_file) return WriteOpenError(w, index_file.error());
      auto index_info = (*index_file)->Stat();
      if (!index_info) return WriteOpenError(w, index_info.error());
      // A folder that is itself called index.html is treated as missing, so the lookup goes only
      // one level deep.
      if (index_info->is_dir) return WriteOpenError(w, core::NotExistError(index));
      // From here on the request is for the page: its type, time, size and ranges are used, not
      // the folder's.
      file = std::move(index_file);
      info = std::move(index_info);
    }
    ServeContent(w, r, **file, *info);
  };
}

}  // namespace yolvanex::server
