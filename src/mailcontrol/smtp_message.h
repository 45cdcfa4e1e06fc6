#pragma once

// The bytes of one message as the relay receives them after DATA: the
// header block, the quoted-printable body and SMTP's dot-stuffing.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mailcontrol/transport.h"

namespace yolvanex::mailcontrol {

// Where message bytes go; the first failure ends the writing.
using DataWriter = std::function<core::Status(std::string_view)>;

// The subject as it stands after "Subject: ": unchanged when it holds only
// printable ASCII and tabs, else RFC 2047 Q-encoded UTF-8 words of at most
// 75 characters each, split between characters, separated by blanks.
std::string SubjectHeaderValue(std::string_view subject);

// "Mon, 02 Jan 2006 15:04:05 +0000", in UTC.
std::string MessageDate(std::chrono::system_clock::time_point when);

// The header block with its closing empty line, every line ended by CRLF.
std::string HeaderBlock(const Envelope& envelope, std::chrono::system_clock::time_point now);

// RFC 2045 quoted-printable in text mode: each line feed becomes CRLF,
// lines stay within 76 characters by soft breaks, and "=", bytes outside
// printable ASCII and blanks or tabs ending a line are written as =XX.
class QuotedPrintableWriter {
 public:
  explicit QuotedPrintableWriter(DataWriter out) : out_(std::move(out)) {}
  core::Status Write(std::string_view text);
  // Ends the last line as it stands (its trailing blank encoded) and
  // flushes; the writer takes nothing after it.
  core::Status Close();

 private:
  core::Status Put(std::string_view token, bool last_of_line);
  core::Status EndLine();
  core::Status Flush();

  DataWriter out_;
  std::string buffer_;
  size_t column_ = 0;
  char pending_blank_ = 0;  // a blank or tab held until the line goes on
  bool pending_cr_ = false;
};

// SMTP's data phase: a "." that begins a line is doubled, and Close ends
// the data with the lone dot (after a CRLF unless one just ended a line).
class DotWriter {
 public:
  explicit DotWriter(DataWriter out) : out_(std::move(out)) {}
  core::Status Write(std::string_view bytes);
  core::Status Close();

 private:
  DataWriter out_;
  std::string buffer_;
  bool line_start_ = true;
};

// Writes the body through a quoted-printable encoder into `data` and closes
// the encoder; the first write error comes back.
core::Status writeBody(const DataWriter& data, std::string_view body);

}  // namespace yolvanex::mailcontrol
