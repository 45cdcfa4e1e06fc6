/*
 * Splits input into header fields and a body in one pass over its lines. ReadHeader takes lines
 * off the front of a view, joins folded ones, checks the field name and stores the pair in a
 * MailHeader, which keeps duplicates in their order of arrival. The two public readers differ only
 * in whether input that ends before the blank line may pass. The body stays a view, so the input
 * must outlive the ParsedHeader.
 */
#include "mailreader/mail_header.h"

#include "core/gotext.h"
#include "core/strings.h"

namespace yolvanex::mailreader {
namespace {

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes one line off `rest` without its "\n" or "\r\n". `ended` tells
// whether the line had its line feed.
std::string_view TakeLine(std::string_view& rest, bool& ended) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  ended = nl != std::string_view::npos;
  rest.remove_prefix(ended ? nl + 1 : rest.size());
  // The carriage return goes only together with a line feed. A last line of "\r" alone therefore
  // stays non-empty and fails for want of a colon instead of passing as the blank line.
  if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What to do when the data ends before the blank line.
enum class End { kAccept, kRefuse };

core::Result<ParsedHeader> ReadHeader(std::string_view data, End at_end_of_data) {
  if (data.empty()) return core::Fail("EOF");
  // Has to come before the loop: a leading blank marks a continuation, and here there is no field
  // yet for it to continue.
  if (data[0] == ' ' || data[0] == '\t') {
    bool ended;
    std::string_view copy = data;
    return core::Fail("malformed MIME header initial line: {}", core::Quote(TakeLine(copy, ended)));
  }
  ParsedHeader out;
  std::string_view rest = data;
  while (true) {
    // Input such as ": x" alone ends here with no field stored, because nameless fields are
    // dropped, and so fails even under kAccept.
    if (rest.empty()) {
      // The data ended before the blank line.
      if (at_end_of_data == End::kRefuse || out.header.empty())
        return core::Fail("unexpected EOF in message header");
      out.body = rest;
      return out;
    }
    bool ended;
    std::string_view line = TakeLine(rest, ended);
    if (line.empty() && ended) {
      out.body = rest;
      return out;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return core::Fail("malformed MIME header: missing colon: {}", core::Quote(line));
    std::string value(TrimASCIISpace(line.substr(colon + 1)));
    // Continuation lines, each trimmed, joined with one blank.
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) {
      std::string_view more = TakeLine(rest, ended);
      // A continuation line of blanks alone still adds this blank and does not end the header.
      value += ' ';
      value += TrimASCIISpace(more);
    }
    std::string_view name = line.substr(0, colon);
    // The continuation lines are already consumed at this point, so they are dropped along with
    // the nameless field.
    if (name.empty()) continue;  // tolerated and dropped, as Go does
    // The name is not trimmed, so a blank before the colon, as in "Subject : x", makes the whole
    // header fail.
    for (unsigned char c : name)
      if (!core::IsTokenChar(c))
        return core::Fail("malformed MIME header line: {}", core::Quote(line));
    out.header.Add(std::string(name), std::move(value));
  }
}

}  // namespace

void MailHeader::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The view points into fields_, so a later Add may invalidate it. Has tells an empty field from an
// absent one.
std::string_view MailHeader::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (core::EqualFold(key, name)) return value;
  return {};
}

bool MailHeader::Has(std::string_view name) const {
  for (const auto& field : fields_)
    if (core::EqualFold(field.first, name)) return true;
  return false;
}

core::Result<ParsedHeader> parseMailHeader(std::string_view data, bool cut) {
  return ReadHeader(data, cut ? End::kRefuse : End::kAccept);
}

core::Result<ParsedHeader> ReadPartHeader(std::string_view data) {
  return ReadHeader(data, End::kRefuse);
}

}  // namespace yolvanex::mailreader
