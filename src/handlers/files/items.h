#pragma once

// What the file manager says about one entry: the name rule, the extension
// and MIME type of a file, times as answers carry them, and the item record
// of a listing.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace yolvanex::handlers {

// JSON request bodies of the file manager are read through this limit.
inline constexpr size_t kFilesBodyLimit = 1 << 20;

// A name is acceptable when, blanks around it removed, it is not empty, "."
// or "..", and holds no NUL, "/" or backslash.
bool safeName(std::string_view name);

// RFC 3339 in UTC with the fraction as needed ("2026-11-07T08:45:05Z").
std::string jsonTime(const core::Time& t);

// The MIME type of an extension given with its dot (".PNG" reads as
// ".png"); "application/octet-stream" for anything else.
std::string_view mimeGuess(std::string_view extension);

// Whether a MIME type is text to show or edit.
bool looksLikeTextMime(std::string_view mime);

// The lower-cased part of a name from its last dot on (".tar" for
// "backup.TAR", "." for "name."); empty when there is no dot.
std::string fileExtension(std::string_view name);

// One entry of a listing, keys in the record's order: `parent_id` is left
// out when the listed folder is the root, `sizeBytes`, `extension` (without
// its dot, only when not empty) and `mimeType` are given for files only, and
// `readOnly` only when the entry is a structural folder.
core::Json fileItemJSON(std::string_view id, std::string_view name,
                        const std::optional<std::string>& parent_id, const struct stat& st,
                        bool read_only);

// The same record encoded straight onto `out`, byte for byte what encoding
// fileItemJSON's value gives: a listing of thousands of entries is written
// this way without building a value per entry first.
void AppendFileItemJSON(std::string& out, std::string_view id, std::string_view name,
                        const std::optional<std::string>& parent_id, const struct stat& st,
                        bool read_only);

}  // namespace yolvanex::handlers
