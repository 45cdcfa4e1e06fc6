/*
 * Turns an envelope and a body into the text of a mail message in pieces. HeaderBlock writes the
 * headers and the empty line that ends them, encoding the subject where needed; writeBody sends
 * the body through QuotedPrintableWriter, which passes full buffers to its output. DotWriter does
 * the framing of SMTP data, doubling leading dots and adding the final dot line. Both writers keep
 * state between calls, so a text may arrive in pieces of any size, and both need Close to send
 * what they still hold.
 */
#include "mailcontrol/smtp_message.h"

#include <ctime>

namespace yolvanex::mailcontrol {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kFlushAt = 16 * 1024;
// A line of quoted-printable text, soft break included.
constexpr size_t kMaxEncodedLine = 76;
// "=?UTF-8?q?" and "?=" around at most this many characters make 75.
constexpr std::string_view kWordStart = "=?UTF-8?q?";
// 75 - 10 - 2 = 63 characters.
constexpr size_t kMaxWordText = 75 - kWordStart.size() - 2;

std::string Encoded(unsigned char c) { return {'=', kHex[c >> 4], kHex[c & 0xF]}; }

// A line break is not plain, so such a subject is encoded and its CR or LF becomes =0D or =0A,
// which cannot end the header line.
bool PlainSubject(std::string_view subject) {
  for (unsigned char c : subject) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

// Q encoding keeps only what is safe in any header position as it is.
std::string QEncoded(unsigned char c) {
  // Since "_" stands for a blank, a real underscore is missing from the kept characters below and
  // becomes =5F.
  if (c == ' ') return "_";
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
      std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos) {
    return std::string(1, static_cast<char>(c));
  }
  return Encoded(c);
}

// The length of the UTF-8 character starting at text[0]; a byte that does
// not start a well-formed one stands alone.
size_t CharacterLength(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t n = lead < 0x80           ? 1
             : (lead >> 5) == 0x6  ? 2
             : (lead >> 4) == 0xE  ? 3
             : (lead >> 3) == 0x1E ? 4
                                   : 1;
  // A character cut off by the end of the text counts as single bytes. For C3 A9 the lead gives 2
  // and A9 is a continuation byte, so the length is 2; C3 alone gives 1.
  if (n > text.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

// Packs whole characters into encoded words, because a word must not end inside a character. "é"
// becomes "=C3=A9", 6 characters, so ten fit into 63 and the eleventh starts a new word. Decoders
// drop the blank between two encoded words, so it adds nothing to the subject.
std::string SubjectHeaderValue(std::string_view subject) {
  if (PlainSubject(subject)) return std::string(subject);
  std::string out;
  std::string word;
  auto end_word = [&] {
    if (!out.empty()) out += ' ';
    out += kWordStart;
    out += word;
    out += "?=";
    word.clear();
  };
  while (!subject.empty()) {
    size_t n = CharacterLength(subject);
    std::string character;
    for (size_t i = 0; i < n; ++i) character += QEncoded(static_cast<unsigned char>(subject[i]));
    if (!word.empty() && word.size() + character.size() > kMaxWordText) end_word();
    word += character;
    subject.remove_prefix(n);
  }
  // There is always a word left here: an empty subject counts as plain and has already returned.
  end_word();
  return out;
}

std::string MessageDate(std::chrono::system_clock::time_point when) {
  // Fixed English names, since a mail date must not follow the process's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HeaderBlock(const Envelope& envelope, std::chrono::system_clock::time_point now) {
  std::string_view from = envelope.From;
  // Without an "@", find gives npos and npos + 1 is 0, so the whole sender is used as the domain.
  std::string_view domain = from.substr(from.find('@') + 1);
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMessage-ID: <yolvanex-{}@{}>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n",
      envelope.From, envelope.To, SubjectHeaderValue(envelope.Subject), MessageDate(now),
      envelope.ID, domain);
}

// Adds a token without ever splitting it, so "=C3" stays on one line. At column 73 a token of 3
// makes 76: it fits when it ends the line, otherwise a soft break comes first, as the "=" of a
// later break would be the 77th character.
core::Status QuotedPrintableWriter::Put(std::string_view token, bool last_of_line) {
  size_t room =
      last_of_line ? kMaxEncodedLine : kMaxEncodedLine - 1;  // leave room for the soft break
  if (column_ > 0 && column_ + token.size() > room) {
    buffer_ += "=\r\n";
    column_ = 0;
  }
  buffer_ += token;
  column_ += token.size();
  return buffer_.size() >= kFlushAt ? Flush() : core::Ok();
}

core::Status QuotedPrintableWriter::EndLine() {
  // A blank at the end of a line may be stripped in transit, so it is sent as =20 or =09.
  if (pending_blank_ != 0) {
    if (auto st = Put(Encoded(pending_blank_), true); !st) return st;
    pending_blank_ = 0;
  }
  buffer_ += "\r\n";
  column_ = 0;
  return core::Ok();
}

core::Status QuotedPrintableWriter::Flush() {
  if (buffer_.empty()) return core::Ok();
  auto st = out_(buffer_);
  // Emptied even when the output failed, so a failed piece is not sent twice.
  buffer_.clear();
  return st;
}

// Holds back a CR or a blank until the next byte shows what it is, even when that byte comes in
// the next call. CR LF and a lone LF both end the line, while a CR before anything else becomes
// =0D. A blank followed by more text goes out as it is: "a b" is unchanged, but "a", two blanks
// and a line feed give "a =20".
core::Status QuotedPrintableWriter::Write(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        if (auto st = EndLine(); !st) return st;
        continue;
      }
      if (pending_blank_ != 0) {
        if (auto st = Put(std::string(1, pending_blank_), false); !st) return st;
        pending_blank_ = 0;
      }
      if (auto st = Put(Encoded('\r'), false); !st) return st;
    }
    core::Status st;
    if (c == '\r') {
      pending_cr_ = true;
      continue;
    }
    if (c == '\n') {
      st = EndLine();
    } else {
      if (pending_blank_ != 0) {
        st = Put(std::string(1, pending_blank_), false);
        pending_blank_ = 0;
        if (!st) return st;
      }
      if (c == ' ' || c == '\t') {
        pending_blank_ = static_cast<char>(c);
      } else if (c > ' ' && c <= '~' && c != '=') {
        st = Put(std::string(1, static_cast<char>(c)), false);
      } else {
        st = Put(Encoded(c), false);
      }
    }
    if (!st) return st;
  }
  return core::Ok();
}

// The end of the text counts as the end of a line, so a held blank is encoded. No line break is
// added.
core::Status QuotedPrintableWriter::Close() {
  if (pending_cr_) {
    pending_cr_ = false;
    if (pending_blank_ != 0) {
      if (auto st = Put(std::string(1, pending_blank_), false); !st) return st;
      pending_blank_ = 0;
    }
    if (auto st = Put(Encoded('\r'), true); !st) return st;
  } else if (pending_blank_ != 0) {
    if (auto st = Put(Encoded(pending_blank_), true); !st) return st;
    pending_blank_ = 0;
  }
  return Flush();
}

core::Status DotWriter::Write(std::string_view bytes) {
  for (char c : bytes) {
    // A line holding a single dot ends SMTP data, so a leading dot is doubled and the receiver
    // removes it again.
    if (line_start_ && c == '.') buffer_ += '.';
    buffer_ += c;
    line_start_ = c == '\n';
  }
  if (buffer_.size() < kFlushAt) return core::Ok();
  auto st = out_(buffer_);
  buffer_.clear();
  return st;
}

core::Status DotWriter::Close() {
  // The final dot must stand on a line of its own: "hello" ends as "hello", CR LF, ".", CR LF.
  if (!line_start_) buffer_ += "\r\n";
  buffer_ += ".\r\n";
  line_start_ = true;
  auto st = out_(buffer_);
  buffer_.clear();
  return st;
}

core::Status writeBody(const DataWriter& data, std::string_view body) {
  QuotedPrintableWriter encoder(data);
  if (auto st = encoder.Write(body); !st) return st;
  // Without Close, a held blank or CR and up to 16 KiB of buffered text would be lost.
  return encoder.Close();
}

}  // namespace yolvanex::mailcontrol
