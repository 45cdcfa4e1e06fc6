#pragma once

// The readable text of a message and the names of its attachments, read from
// its MIME part tree depth first within fixed bounds: parts deeper than
// kMaxMIMEDepth are not read, at most a budget of parts is visited per
// message, and each text part keeps at most kMaxTextPartBytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mailreader/mail_header.h"

namespace yolvanex::mailreader {

inline constexpr int kMaxMIMEDepth = 8;     // the message itself is depth 0
inline constexpr int kMIMEPartBudget = 64;  // parts visited per message
inline constexpr size_t kMaxTextPartBytes = 524288;
inline constexpr std::string_view kTextNotDecoded = "Message text could not be decoded.";
inline constexpr std::string_view kUnnamedAttachment = "Unnamed attachment";

struct MailBody {
  std::string text;
  std::vector<std::string> attachments;
  bool truncated = false;  // some text or part was left out
};

// The text, attachment names and truncated flag of the part with `header`
// and `body` at `depth`. `budget` is the number of parts still to be visited,
// shared by all the parts of one message (start with kMIMEPartBudget).
MailBody extractMailBody(const MailHeader& header, std::string_view body, int depth, int& budget);

}  // namespace yolvanex::mailreader
