// A stored message as the mailbox reader reads it: the header, its encoded
// words and the summary, then the MIME part tree to text and attachment names
// within the part budget, and the same header read as only a file's beginning.

#include "mailreader/mail_message.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "mailreader/header_words.h"
#include "mailreader/mail_body.h"
#include "mailreader/mail_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mailreader = yolvanex::mailreader;
  const std::string_view input = yolvanex::fuzz::AsText(data, size);

  (void)mailreader::parseMailHeader(input, /*cut=*/true);
  auto parsed = mailreader::parseMailHeader(input);
  if (!parsed) return 0;
  for (const auto& [name, value] : parsed->header.fields()) {
    (void)mailreader::decodeMailHeader(value);
  }
  (void)mailreader::MailMessageJSON(mailreader::messageSummary(parsed->header));
  int budget = mailreader::kMIMEPartBudget;
  (void)mailreader::extractMailBody(parsed->header, parsed->body, 0, budget);
  return 0;
}
