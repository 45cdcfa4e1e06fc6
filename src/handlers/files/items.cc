/*
 * Turns a file's name and stat data into the JSON item of the file manager, and holds the rules
 * for names, extensions and content types used along the way. The extension is cut from the name
 * and lower-cased, and the content type is looked up from it. The item can be built in two ways,
 * as a JSON value or as text appended to a string. Both produce the same keys in the same order,
 * so a change to one has to be made in the other.
 */
#include "handlers/files/items.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "core/file_mode.h"
#include "core/gotext.h"
#include "core/gotime.h"

namespace yolvanex::handlers {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Compared for equality with a lower-cased extension, so a new key must be in lower case and start
// with the dot.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    // An uncompressed tar archive is offered as gzip, as it always was.
    {".gz", "application/gzip"},
    {".tar", "application/gzip"},
    {".js", "application/javascript; charset=utf-8"},
    {".mjs", "application/javascript; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".ini", "text/plain; charset=utf-8"},
    {".env", "text/plain; charset=utf-8"},
    {".conf", "text/plain; charset=utf-8"},
    {".sql", "text/sql; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".pdf", "application/pdf"},
    {".php", "text/x-php; charset=utf-8"},
    {".png", "image/png"},
    {".xml", "text/xml; charset=utf-8"},
    {".yml", "text/yaml; charset=utf-8"},
    {".yaml", "text/yaml; charset=utf-8"},
    {".zip", "application/zip"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".webp", "image/webp"},
};

// The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
// of room and its error code is not looked at.
void appendDecimal(std::string& out, int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The nine permission bits as three octal digits ("755").
std::string_view permissionDigits(mode_t mode, char (&buf)[3]) {
  // For mode 0100644 the shifts give 6, 4 and 4; bits above the nine, such as setuid, are dropped.
  // The result points into the caller's buffer, which has to outlive it.
  buf[0] = static_cast<char>('0' + ((mode >> 6) & 7));
  buf[1] = static_cast<char>('0' + ((mode >> 3) & 7));
  buf[2] = static_cast<char>('0' + (mode & 7));
  return std::string_view(buf, 3);
}

}  // namespace

// Judges the name with its outer blanks removed, so " .. " is refused like "..", but " x" passes.
// A caller that wants no outer blanks must check for them itself.
bool safeName(std::string_view raw) {
  const std::string_view name = core::TrimSpace(raw);
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the set starts with a NUL byte: taken as a C string it would be
  // empty, and no character would be refused.
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

std::string jsonTime(const core::Time& t) { return core::FormatRFC3339Nano(t); }

// Expects the dot, in either case: ".PNG" gives image/png, while "png" and an empty extension fall
// back to the octet stream type.
std::string_view mimeGuess(std::string_view extension) {
  const std::string ext = core::ToLowerASCII(extension);
  for (const auto& [known, type] : kMimeTypes) {
    if (ext == known) return type;
  }
  return kOctetStream;
}

// The substring search also catches types outside text/: "application/json; charset=utf-8" through
// "json", and "image/svg+xml" through "xml". The comparison is case-sensitive.
bool looksLikeTextMime(std::string_view mime) {
  if (mime.starts_with("text/")) return true;
  for (std::string_view part : {"javascript", "json", "xml", "yaml", "x-php", "sql"}) {
    if (mime.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Starts at the last dot and keeps it: "a.tar.GZ" gives ".gz", ".env" gives ".env", and "name."
// gives a lone ".".
std::string fileExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return core::ToLowerASCII(name.substr(dot));
}

// Without a parent_id the key is left out, whereas an empty one is written as "". Anything that is
// not a directory is given the type "file".
core::Json fileItemJSON(std::string_view id, std::string_view name,
                        const std::optional<std::string>& parent_id, const struct stat& st,
                        bool read_only) {
  const bool folder = S_ISDIR(st.st_mode);
  core::Json item = core::Json::object();
  // Room for every key at once: a listing builds thousands of these.
  item.get_ref<core::Json::object_t&>().reserve(12);
  item["id"] = id;
  item["name"] = name;
  item["type"] = folder ? "folder" : "file";
  if (parent_id) item["parentId"] = *parent_id;
  if (!folder) {
    const std::string ext = fileExtension(name);
    item["sizeBytes"] = static_cast<int64_t>(st.st_size);
    // A name ending in a dot has the extension ".", with nothing after the dot to report, so the
    // key is left out.
    if (ext.size() > 1) item["extension"] = ext.substr(1);
    item["mimeType"] = mimeGuess(ext);
  }
  item["updatedAt"] = jsonTime(core::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  if (read_only) item["readOnly"] = true;
  char digits[3];
  const std::string octal(permissionDigits(st.st_mode, digits));
  const std::string symbolic = core::FileModeString(st.st_mode);
  // The owner's name is made of numbers, with no account lookup: uid 1001 and gid 1002 give
  // "1001:1002". The id is text here, while meta holds the same uid as a number.
  item["owner"] = core::Json{{"id", std::to_string(st.st_uid)},
                             {"name", fmt::format("{}:{}", st.st_uid, st.st_gid)}};
  item["permissions"] = octal + " " + symbolic;
  item["meta"] = core::Json{{"gid", static_cast<int64_t>(st.st_gid)},
                            {"mode", octal},
                            {"symbolic", symbolic},
                            {"uid", static_cast<int64_t>(st.st_uid)}};
  return item;
}

// Writes the item of fileItemJSON straight into the string without building a value first. It adds
// no separator around the item, so a caller joining several has to write the commas.
void AppendFileItemJSON(std::string& out, std::string_view id, std::string_view name,
                        const std::optional<std::string>& parent_id, const struct stat& st,
                        bool read_only) {
  constexpr bool kEscapeHTML = true;
  const bool folder = S_ISDIR(st.st_mode);
  out += "{\"id\":";
  core::AppendJSONString(out, id, kEscapeHTML);
  out += ",\"name\":";
  core::AppendJSONString(out, name, kEscapeHTML);
  out += folder ? ",\"type\":\"folder\"" : ",\"type\":\"file\"";
  if (parent_id) {
    out += ",\"parentId\":";
    core::AppendJSONString(out, *parent_id, kEscapeHTML);
  }
  if (!folder) {
    const std::string ext = fileExtension(name);
    out += ",\"sizeBytes\":";
    appendDecimal(out, static_cast<int64_t>(st.st_size));
    if (ext.size() > 1) {
      out += ",\"extension\":";
      core::AppendJSONString(out, std::string_view(ext).substr(1), kEscapeHTML);
    }
    out += ",\"mimeType\":";
    core::AppendJSONString(out, mimeGuess(ext), kEscapeHTML);
  }
  out += ",\"updatedAt\":";
  core::AppendJSONString(out, jsonTime(core::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)),
                         kEscapeHTML);
  if (read_only) out += ",\"readOnly\":true";
  char digits[3];
  // A view into digits, used again for the mode in meta, so the buffer has to stay unchanged until
  // then.
  const std::string_view octal = permissionDigits(st.st_mode, digits);
  const std::string symbolic = core::FileModeString(st.st_mode);
  out += ",\"owner\":{\"id\":\"";
  // The literals around these calls open and close the quotes; digits and the colon need no
  // escaping.
  appendDecimal(out, st.st_uid);
  out += "\",\"name\":\"";
  appendDecimal(out, st.st_uid);
  out += ':';
  appendDecimal(out, st.st_gid);
  out += "\"},\"permissions\":\"";
  out += octal;
  out += ' ';
  // The symbolic mode is letters, "-" and "?" only: nothing to escape.
  out += symbolic;
  out += "\",\"meta\":{\"gid\":";
  appendDecimal(out, st.st_gid);
  out += ",\"mode\":\"";
  out += octal;
  out += "\",\"symbolic\":\"";
  out += symbolic;
  out += "\",\"uid\":";
  appendDecimal(out, st.st_uid);
  out += "}}";
}

}  // namespace yolvanex::handlers
