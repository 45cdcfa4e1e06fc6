/*
 * Turns a header into a message record and the record into JSON. messageSummary fills only what
 * the header holds; its caller adds the id, size, flags and body before MailMessageJSON runs.
 */
#include "mailreader/mail_message.h"

#include "mailreader/header_words.h"

namespace yolvanex::mailreader {

MailMessage messageSummary(const MailHeader& header) {
  MailMessage m;
  m.subject = decodeMailHeader(header.Get("Subject"));
  m.from = decodeMailHeader(header.Get("From"));
  m.to = decodeMailHeader(header.Get("To"));
  m.date = std::string(header.Get("Date"));
  return m;
}

core::Json MailMessageJSON(const MailMessage& m) {
  core::Json j = core::Json::object();
  j["id"] = m.id;
  j["subject"] = m.subject;
  j["from"] = m.from;
  j["to"] = m.to;
  j["date"] = m.date;
  j["size"] = m.size;
  j["unread"] = m.unread;
  // The seven keys above are written even when their values are empty.
  if (!m.body.empty()) j["body"] = m.body;
  if (!m.attachments.empty()) j["attachments"] = m.attachments;
  if (m.truncated) j["truncated"] = true;
  return j;
}

}  // namespace yolvanex::mailreader
