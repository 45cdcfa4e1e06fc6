/*
 * Finds a Content-Type from a file extension or from the content itself, using only constant
 * tables. TypeByExtension returns an empty text for an unknown extension, which leaves the choice
 * to DetectContentType. That one goes from the firmest evidence to the weakest: byte-order marks,
 * fixed signatures, markup after leading blanks, and last a search for binary bytes, so it has an
 * answer for any input. The results are views of string literals and stay valid for the life of
 * the process.
 */
#include "server/content_type.h"

#include <array>
#include <utility>

#include "core/gotext.h"

namespace yolvanex::server {
namespace {

// Keys need their dot and lower-case letters, because only the extension looked up is lowered
// before the exact comparison. The row count is part of the type and has to grow with the table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

// Vertical tab (0x0b) is not among these; IsBinaryByte counts it as binary.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A tag that starts an HTML document when followed by a blank or ">".
bool StartsWithHTMLTag(std::string_view data) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view tag : kTags) {
    // One byte beyond the tag is needed for the terminator, so "<html" alone does not match and
    // "<html>" does.
    if (data.size() <= tag.size()) continue;
    bool match = true;
    for (size_t i = 0; i < tag.size() && match; ++i) {
      char c = data[i];
      // The table is in upper case, so the data is raised to match; other bytes are compared as
      // they are.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == tag[i];
    }
    const char next = data[tag.size()];
    // The terminator keeps short tags from matching longer words: "<button>" begins with "<B", but
    // the next byte is "u".
    if (match && (next == ' ' || next == '>')) return true;
  }
  return false;
}

// The gaps are deliberate: tab, line feed, form feed, carriage return and escape (0x1b) occur in
// plain text. Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  const std::string lower = core::ToLowerASCII(ext);
  for (const auto& [known, type] : kTypes) {
    if (lower == known) return type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  // Shorter content is taken whole. Empty content matches nothing below and ends as plain text.
  data = data.substr(0, kSniffLen);

  // Byte-order marks come before anything else, blanks included.
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Signatures holding a zero byte are given their length. From a bare literal the view would end
  // at the first zero, here leaving it empty, and an empty prefix matches any content.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kSignatures{{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  }};
  for (const auto& [signature, type] : kSignatures) {
    if (data.starts_with(signature)) return type;
  }
  // Bytes 4 to 7 of a RIFF file hold its size and vary, so this signature cannot be a plain prefix
  // in the table.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }

  // Blanks are skipped for the markup tests only; the signatures above had to match at the very
  // first byte.
  std::string_view text = data;
  while (!text.empty() && IsWhitespace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  if (StartsWithHTMLTag(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace yolvanex::server
