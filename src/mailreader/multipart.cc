#include "mailreader/multipart.h"

namespace yolvanex::mailreader {
namespace {

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : rest_(body), dash_("--" + std::string(boundary)), done_(boundary.empty()) {}

std::optional<std::string_view> MultipartReader::NextLine() {
  if (rest_.empty()) return std::nullopt;
  size_t nl = rest_.find('\n');
  size_t n = nl == std::string_view::npos ? rest_.size() : nl + 1;
  std::string_view line = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return line;
}

bool MultipartReader::IsDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_)) return false;
  std::string_view rest = SkipBlanks(line.substr(dash_.size()));
  // Lines that end in a bare line feed are common enough to accept; the first
  // boundary line decides for the whole body.
  if (parts_read_ == 0 && rest == "\n") nl_ = "\n";
  return rest == nl_;
}

bool MultipartReader::IsFinalLine(std::string_view line) const {
  if (!line.starts_with(dash_) || !line.substr(dash_.size()).starts_with("--")) return false;
  std::string_view rest = SkipBlanks(line.substr(dash_.size() + 2));
  return rest.empty() || rest == nl_;
}

// Whether the boundary that `buf` begins with (its first `prefix` bytes) is
// one: +1 when what follows makes it one, -1 when not.
int MultipartReader::MatchAfterPrefix(std::string_view buf, size_t prefix) const {
  if (buf.size() == prefix) return +1;
  char c = buf[prefix];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-' && buf.size() > prefix + 1 && buf[prefix + 1] == '-') return +1;
  return -1;
}

// The body of the part that starts at rest_: everything up to the line break
// before the next boundary. A body that the data ends in is taken whole.
std::string_view MultipartReader::TakeBody() {
  std::string_view data = rest_;
  if (data.starts_with(dash_) && MatchAfterPrefix(data, dash_.size()) > 0) return {};
  std::string nl_dash = nl_ + dash_;
  size_t from = 0;
  while (true) {
    size_t i = data.find(nl_dash, from);
    if (i == std::string_view::npos) {
      rest_ = {};
      return data;
    }
    if (MatchAfterPrefix(data.substr(i), nl_dash.size()) > 0) {
      rest_ = data.substr(i);
      return data.substr(0, i);
    }
    from = i + nl_dash.size();
  }
}

std::optional<MimePart> MultipartReader::Next() {
  bool expect_new_part = false;
  while (!done_) {
    auto line = NextLine();
    if (!line) break;
    if (IsDelimiterLine(*line)) {
      ++parts_read_;
      auto header = ReadPartHeader(rest_);
      if (!header) break;
      rest_ = header->body;
      MimePart part{std::move(header->header), TakeBody()};
      return part;
    }
    if (IsFinalLine(*line)) break;
    if (expect_new_part) break;
    if (parts_read_ == 0) continue;  // the preamble
    if (*line == nl_) {
      expect_new_part = true;
      continue;
    }
    break;
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace yolvanex::mailreader
