#pragma once

// A message as the mailbox reader answers it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "mailreader/mail_header.h"

namespace yolvanex::mailreader {

struct MailMessage {
  std::string id;
  std::string subject;
  std::string from;
  std::string to;
  std::string date;
  int64_t size = 0;
  bool unread = false;
  std::string body;                      // left out of the JSON when empty
  std::vector<std::string> attachments;  // left out when empty
  bool truncated = false;                // left out when false
};

// Subject, From and To decoded for reading, Date as written; the rest empty.
MailMessage messageSummary(const MailHeader& header);

// The record with its keys in their declared order. Text from mail is
// whatever its sender wrote: the JSON encoder writes invalid UTF-8 as U+FFFD.
core::Json MailMessageJSON(const MailMessage& m);

}  // namespace yolvanex::mailreader
