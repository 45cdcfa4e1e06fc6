#pragma once

// The parts of a multipart body, one at a time, as views into the body.
// Lines may end in CRLF or, when the first boundary line does, in LF alone.

#include <optional>
#include <string>
#include <string_view>

#include "mailreader/mail_header.h"

namespace yolvanex::mailreader {

struct MimePart {
  MailHeader header;
  std::string_view body;
};

class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part; nothing at the closing boundary, at the end of the body,
  // or at a part that is not well formed (which ends the parts too).
  std::optional<MimePart> Next();

 private:
  std::optional<std::string_view> NextLine();
  bool IsDelimiterLine(std::string_view line);
  bool IsFinalLine(std::string_view line) const;
  int MatchAfterPrefix(std::string_view buf, size_t prefix) const;
  std::string_view TakeBody();

  std::string_view rest_;
  std::string dash_;  // "--" boundary
  std::string nl_ = "\r\n";
  bool done_ = false;
  int parts_read_ = 0;
};

}  // namespace yolvanex::mailreader
