/*
 * Turns a MIME part into text and attachment names by mutual recursion: extractMailBody applies
 * the limits and picks a branch from the headers, and ReadMultipart calls it again for each child,
 * one level deeper. ReadText handles the text leaves. The budget is passed by reference, so parts
 * read in one branch leave fewer for later siblings.
 */
#include "mailreader/mail_body.h"

#include "core/gotext.h"
#include "mailreader/charsets.h"
#include "mailreader/header_words.h"
#include "mailreader/html_text.h"
#include "mailreader/media_type.h"
#include "mailreader/multipart.h"
#include "mailreader/transfer_encoding.h"

namespace yolvanex::mailreader {
namespace {

MailBody ReadMultipart(const MediaType& type, std::string_view body, int depth, int& budget) {
  MailBody out;
  MultipartReader parts(body, type.Param("boundary"));
  std::vector<std::string> texts;
  while (budget > 0) {
    auto part = parts.Next();
    if (!part) break;
    MailBody inner = extractMailBody(part->header, part->body, depth + 1, budget);
    // Empty texts are dropped so that separators stand only between real ones: "a", "" and "b"
    // join as "a", a blank line, "b".
    if (!inner.text.empty()) texts.push_back(std::move(inner.text));
    for (auto& name : inner.attachments) out.attachments.push_back(std::move(name));
    out.truncated = out.truncated || inner.truncated;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.text += "\n\n";
    out.text += texts[i];
  }
  // The loop stops without asking for another part once the budget is spent, so the result is
  // marked truncated even if the last part read was the final one.
  if (budget <= 0) out.truncated = true;
  return out;
}

MailBody ReadText(const MailHeader& header, const MediaType& type, std::string_view body) {
  MailBody out;
  std::string encoding = core::ToLowerASCII(header.Get("Content-Transfer-Encoding"));
  Decoded decoded;
  if (encoding == "base64") {
    decoded = DecodeBase64(body);
  } else if (encoding == "quoted-printable") {
    decoded = DecodeQuotedPrintable(body);
  } else {
    decoded.bytes = std::string(body);
  }
  // One byte more than is kept tells whether anything was left out.
  constexpr size_t kRead = kMaxTextPartBytes + 1;
  std::string text;
  std::string_view charset = type.Param("charset");
  auto known = charset.empty() ? std::nullopt : LookupCharset(charset);
  if (known) {
    text = DecodeCharset(*known, decoded.bytes, kRead);
  } else {
    // With no charset, or one the lookup doesn't know, the bytes pass on unconverted and at full
    // length; the size check below cuts them.
    text = std::move(decoded.bytes);
  }
  // A fault beyond what is kept does not spoil the part.
  if (!decoded.ok && text.size() < kRead) {
    out.text = kTextNotDecoded;
    return out;
  }
  if (text.size() > kMaxTextPartBytes) {
    text.resize(kMaxTextPartBytes);
    out.truncated = true;
  }
  // The cut comes before the markup is removed, so for HTML the limit counts tags as well as text.
  out.text = type.type == "text/html" ? textFromHTML(text) : std::move(text);
  return out;
}

}  // namespace

MailBody extractMailBody(const MailHeader& header, std::string_view body, int depth, int& budget) {
  // Depth 8 is still read and depth 9 is not. A part refused here costs no budget but marks its
  // parents truncated.
  if (depth > kMaxMIMEDepth || budget <= 0) return MailBody{{}, {}, true};
  --budget;
  MediaType type = ParseContentType(header.Get("Content-Type"));
  MediaType disposition = ParseContentDisposition(header.Get("Content-Disposition"));
  std::string_view filename = disposition.Param("filename");
  if (filename.empty()) filename = type.Param("name");
  // A file name alone makes a part an attachment, even a text or multipart one, so this test must
  // come before the type checks.
  if (disposition.type == "attachment" || !filename.empty()) {
    // An attachment is named, never read.
    return MailBody{
        {},
        {filename.empty() ? std::string(kUnnamedAttachment) : decodeMailHeader(filename)},
        false};
  }
  if (type.type.starts_with("multipart/")) return ReadMultipart(type, body, depth, budget);
  if (type.type == "text/plain" || type.type == "text/html") return ReadText(header, type, body);
  // Other types without a file name leave no trace: no text, no name and no truncated flag.
  return {};
}

}  // namespace yolvanex::mailreader
