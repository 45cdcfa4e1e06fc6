/*
 * Turns a multipart/form-data body into named values and files while reading it in chunks.
 * ReadMultipartForm takes the boundary from the Content-Type and runs a FormBuilder, which
 * searches one buffer for the delimiter and alternates between AfterDelimiter and ReadPart until
 * the closing boundary. Values and files draw on one memory allowance; a file that no longer fits
 * moves to a temporary file, shared by the spooled files of the form, each of which knows its own
 * offset there. CopyTo and ReadAtMost later read a file from either place.
 */
#include "http/multipart_form.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/gotext.h"

namespace yolvanex::http {
namespace {

// The most one read takes from the body, and the size of CopyTo's stack buffer.
constexpr size_t kChunk = 64 << 10;
// The header block of one part; browsers send a few hundred bytes.
constexpr size_t kMaxPartHeader = 16 << 10;

core::Error Malformed(std::string_view what) {
  return core::Error(fmt::format("multipart: {}", what), core::ErrorKind::kInvalid);
}
core::Error TooLarge(std::string_view what) {
  return core::Error(fmt::format("multipart: {}", what), core::ErrorKind::kTooLarge);
}

// Drops controls, the space, DEL, bytes beyond ASCII and the separators. The apostrophe, '%' and
// '*' stay token bytes, so an unquoted extended value such as utf-8''a%20b is read as one token.
bool IsTokenByte(unsigned char c) {
  return c > ' ' && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}
bool IsSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

// Takes the longest run of token bytes off the front of `s`. An empty result leaves `s` as it was,
// and the parsers treat it as a missing token.
std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenByte(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A token or a quoted string; nothing when neither.
std::optional<std::string> ParamValue(std::string_view& s) {
  if (s.empty() || s[0] != '"') {
    std::string_view t = Token(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash escapes only what must be escaped: file names sent from
    // Windows keep their backslashes unescaped.
    if (c == '\\' && i + 1 < s.size() && IsSpecial(s[i + 1])) {
      // Steps over the backslash and keeps the byte behind it: a\"b becomes a"b, while C:\temp
      // keeps its backslash because 't' is not special.
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  // The closing quote never came.
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded, for UTF-8 and US-ASCII only.
std::optional<std::string> DecodeExtended(std::string_view v) {
  // For utf-8''a%20b the quotes are at 5 and 6, the charset is the text before the first, and
  // decoding starts at 7. The language between the quotes is ignored.
  const size_t q1 = v.find('\'');
  const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = core::ToLowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // A digit past the end counts as -1, like a byte that is no hex digit, so a value cut off
    // after "%4" is refused.
    const int hi = i + 1 < v.size() ? HexDigit(v[i + 1]) : -1;
    const int lo = i + 2 < v.size() ? HexDigit(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The temporary file a spooled part goes to: no name from the start where
// the file system allows, else a name removed at once.
core::Result<core::Fd> UnnamedTemporaryFile() {
  const char* env = ::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  core::Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.open()) return fd;
  // Only errors that can mean O_TMPFILE is unsupported lead to the named file; others, such as a
  // missing directory, are reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return core::Fail(core::PathError("open", dir, errno));
  }
  std::string name = dir + "/yolvanex-form-XXXXXX";
  // mkostemp writes the chosen name over the X's in `name`, and the unlink below needs that final
  // name. The open descriptor keeps the file alive after its name is gone.
  fd.Reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.open()) return core::Fail(core::PathError("open", name, errno));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

// Compares names exactly. ParseHeaderParams stores them in lower case, so callers ask in lower
// case. The view points into `params`, and an absent parameter looks the same as an empty one.
std::string_view HeaderParams::Get(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

// Splits a header value into its lower-cased type and its parameters: form-data; name="a";
// filename*=utf-8''b%20c gives the type "form-data", name "a" and filename "b c". Broken syntax,
// an empty value included, gives nothing.
std::optional<HeaderParams> ParseHeaderParams(std::string_view value) {
  std::string_view s = value;
  SkipBlanks(s);
  HeaderParams out;
  std::string_view type = Token(s);
  if (type.empty()) return std::nullopt;
  out.type = core::ToLowerASCII(type);
  // The subtype is optional, so the same parser reads "form-data" and "multipart/form-data".
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    std::string_view sub = Token(s);
    if (sub.empty()) return std::nullopt;
    out.type += "/" + core::ToLowerASCII(sub);
  }
  // Kept apart until the end, so that an extended value wins over the plain one of the same name
  // whichever comes first.
  std::vector<std::pair<std::string, std::string>> extended;
  while (true) {
    SkipBlanks(s);
    if (s.empty()) break;
    if (s[0] != ';') return std::nullopt;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) break;  // a trailing ";"
    std::string key = core::ToLowerASCII(Token(s));
    SkipBlanks(s);
    if (key.empty() || s.empty() || s[0] != '=') return std::nullopt;
    s.remove_prefix(1);
    SkipBlanks(s);
    auto v = ParamValue(s);
    if (!v) return std::nullopt;
    if (key.ends_with('*')) {
      // An extended value that cannot be decoded is dropped without failing the header; a plain
      // one of the same name then still counts.
      if (auto decoded = DecodeExtended(*v)) {
        extended.emplace_back(key.substr(0, key.size() - 1), std::move(*decoded));
      }
      continue;
    }
    // The first value of a repeated plain parameter is the one Get returns.
    if (out.Get(key).empty()) out.params.emplace_back(std::move(key), std::move(*v));
  }
  // The '*' is already cut off the key, so filename* replaces filename here. Of two extended
  // values for one name the later wins.
  for (auto& [key, v] : extended) {
    auto it = std::ranges::find(out.params, key, &std::pair<std::string, std::string>::first);
    if (it != out.params.end()) {
      it->second = std::move(v);
    } else {
      out.params.emplace_back(std::move(key), std::move(v));
    }
  }
  return out;
}

// The size of the blocks that hold a file's content in memory: each grows
// as its content does, up to this size, so that a small file takes no more
// than a small block and growing a block copies at most this much.
constexpr size_t kMemoryBlock = size_t{1} << 20;

// Fills the last block before opening another. With 1000000 bytes in it and 100000 more to keep,
// 48576 complete the block and 51424 start the next.
void FormFile::Keep(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() >= kMemoryBlock) blocks_.emplace_back();
    std::string& block = blocks_.back();
    const size_t n = std::min(data.size(), kMemoryBlock - block.size());
    block.append(data.substr(0, n));
    data.remove_prefix(n);
  }
}

core::Status FormFile::CopyTo(int fd, std::string_view shown) const {
  if (!spool_) {
    for (const std::string& block : blocks_) {
      if (auto st = core::WriteAll(fd, block, shown); !st) return st;
    }
    return core::Ok();
  }
  char buf[kChunk];
  for (off_t at = 0; at < size_;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, size_ - at));
    // pread leaves the descriptor's own offset alone, so files that share a spool can be read in
    // any order, and each read starts from this file's place in it.
    const ssize_t n = ::pread(spool_->get(), buf, want, spool_at_ + at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::SysError("read upload spool", errno));
    // Without this a spool shorter than the recorded size would keep the loop going for ever.
    if (n == 0) return core::Fail("read upload spool: unexpected end at {} of {}", at, size_);
    if (auto st = core::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), shown); !st) {
      return st;
    }
    at += n;
  }
  return core::Ok();
}

// Returns the first `limit` bytes, or the whole file when it is shorter: of 100 bytes a limit of
// 40 gives 40. A cut result is not marked as such.
core::Result<std::string> FormFile::ReadAtMost(size_t limit) const {
  if (!spool_) {
    std::string out;
    for (const std::string& block : blocks_) {
      if (out.size() >= limit) break;
      // append takes no more than the block holds, so the count only matters in the block where
      // the limit falls.
      out.append(block, 0, limit - out.size());
    }
    return out;
  }
  std::string out(static_cast<size_t>(std::min<int64_t>(size_, static_cast<int64_t>(limit))), '\0');
  // pread may return less than asked for, so it is repeated until the text, sized beforehand, is
  // full.
  for (size_t at = 0; at < out.size();) {
    const ssize_t n = ::pread(spool_->get(), out.data() + at, out.size() - at,
                              spool_at_ + static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::SysError("read upload spool", errno));
    if (n == 0) return core::Fail("read upload spool: unexpected end at {} of {}", at, size_);
    at += static_cast<size_t>(n);
  }
  return out;
}

// The first value sent under the name; an absent field and an empty one both give an empty text.
std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& [key, value] : values) {
    if (key == name) return value;
  }
  return {};
}

// Reads the body through its limits and hands each part's bytes to the part
// being built.
class FormBuilder {
 public:
  // The body, the limits and the callback are held by reference and must outlive the builder. The
  // delimiter starts with the line end before the boundary, which therefore never becomes part of
  // a part's content.
  FormBuilder(Body& body, std::string boundary, const MultipartLimits& limits,
              const std::function<void()>& before_read)
      : body_(body),
        delimiter_("\r\n--" + boundary),
        limits_(limits),
        before_read_(before_read),
        memory_left_(limits.max_memory),
        records_left_(limits.max_record_memory),
        // What precedes the first boundary line is passed over: reading the
        // body as if a line ended before it lets one search find every
        // delimiter, the first included.
        buf_("\r\n") {}

  // Good for one call, since it moves the form out. Each step leaves pos_ where the next one
  // starts: just past a delimiter for AfterDelimiter, at the first header line for ReadPart.
  core::Result<MultipartForm> Run() {
    if (auto st = SkipPreamble(); !st) return std::unexpected(st.error());
    while (true) {
      auto last = AfterDelimiter();
      if (!last) return std::unexpected(last.error());
      if (*last) return std::move(form_);
      // Parts that are skipped count too. With a limit of 2 the third part fails before its
      // headers are read.
      if (++parts_ > limits_.max_parts) return core::Fail(TooLarge("too many parts"));
      if (auto st = ReadPart(); !st) return std::unexpected(st.error());
    }
  }

 private:
  // Appends the next chunk of the body; false at its end.
  core::Result<bool> Fill() {
    if (eof_) return false;
    if (before_read_) before_read_();
    auto n = body_.Read(std::span<char>(chunk_));
    if (!n) return std::unexpected(n.error());
    buf_.append(chunk_.data(), *n);
    read_ += static_cast<int64_t>(*n);
    // Counts what really arrived, whatever length was declared. A body of exactly max_body bytes
    // passes.
    if (read_ > limits_.max_body) return core::Fail(TooLarge("request body too large"));
    if (*n == 0) eof_ = true;
    return *n > 0;
  }
  // Makes sure that `bytes` unread bytes stand at pos_, or fails with `what` when the body ends
  // first. It may compact and refill the buffer, so positions and views taken before the call no
  // longer hold.
  core::Status Need(size_t bytes, std::string_view what) {
    while (buf_.size() - pos_ < bytes) {
      Compact();
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return core::Fail(Malformed(what));
    }
    return core::Ok();
  }
  // Drops the bytes already consumed, so the buffer does not grow with the whole body. pos_ moves,
  // and views into buf_ become stale.
  void Compact() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // The position of the next delimiter that is followed by what a boundary
  // line allows ("--", blanks or a line end), or npos. Bytes before a
  // returned `safe` position are content for sure.
  size_t FindDelimiter(size_t& safe) const {
    size_t from = pos_;
    while (true) {
      const size_t at = buf_.find(delimiter_, from);
      if (at == std::string::npos) {
        // The tail may be the start of a delimiter whose rest has not arrived, so it is held back.
        // With the boundary "X" the delimiter has 5 bytes and 6 are kept: of 100 unread bytes the
        // first 94 are content.
        const size_t keep = delimiter_.size() + 1;
        safe = buf_.size() > pos_ + keep ? buf_.size() - keep : pos_;
        return std::string::npos;
      }
      const size_t after = at + delimiter_.size();
      // The byte that decides whether this is a boundary line is not here yet, so the match stays
      // unread for the next call.
      if (after >= buf_.size()) {
        safe = at;
        return std::string::npos;
      }
      const char c = buf_[after];
      // Tells the boundary "abc" from content that merely begins like it, such as a line "--abcd".
      if (c == '-' || c == ' ' || c == '\t' || c == '\r') return at;
      from = at + 1;
    }
  }

  core::Status SkipPreamble() {
    while (true) {
      size_t safe = 0;
      const size_t at = FindDelimiter(safe);
      if (at != std::string::npos) {
        pos_ = at + delimiter_.size();
        return core::Ok();
      }
      // Passes over what cannot belong to a delimiter, so a long preamble does not pile up in the
      // buffer.
      pos_ = safe;
      Compact();
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return core::Fail(Malformed("no boundary in the body"));
    }
  }

  // After a delimiter's boundary: true at the closing one, false when a part
  // follows (its line end consumed).
  core::Result<bool> AfterDelimiter() {
    if (auto st = Need(2, "unexpected end of the body"); !st) return std::unexpected(st.error());
    // The closing boundary ends the form; what follows it is not looked at.
    if (buf_.compare(pos_, 2, "--") == 0) return true;
    while (true) {
      // Asked for again on each turn, because a skipped blank may leave a single byte unread.
      if (auto st = Need(2, "unexpected end of the body"); !st) return std::unexpected(st.error());
      if (buf_[pos_] == ' ' || buf_[pos_] == '\t') {
        ++pos_;
        continue;
      }
      if (buf_.compare(pos_, 2, "\r\n") != 0) return core::Fail(Malformed("bad boundary line"));
      pos_ += 2;
      return false;
    }
  }

  // Consumes the header lines and the blank line after them. Only two fields are kept, the first
  // non-empty value of each; the others are checked for a colon and ignored.
  core::Status ReadHeaders(std::string& disposition, std::string& type) {
    size_t header_bytes = 0;
    while (true) {
      size_t nl;
      while ((nl = buf_.find("\r\n", pos_)) == std::string::npos) {
        // Bounds a line whose end has not come; the check on header_bytes below bounds the sum of
        // the complete lines.
        if (buf_.size() - pos_ > kMaxPartHeader)
          return core::Fail(TooLarge("part header too large"));
        Compact();
        auto more = Fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return core::Fail(Malformed("unexpected end of a part header"));
      }
      // A view into buf_, valid only until the next Fill; what must last is copied into the two
      // strings.
      std::string_view line(buf_.data() + pos_, nl - pos_);
      header_bytes += line.size() + 2;
      if (header_bytes > kMaxPartHeader) return core::Fail(TooLarge("part header too large"));
      pos_ = nl + 2;
      if (line.empty()) return core::Ok();
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return core::Fail(Malformed("bad part header line"));
      }
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = core::TrimSpace(line.substr(colon + 1));
      if (core::EqualFold(name, "Content-Disposition") && disposition.empty()) {
        disposition = value;
      } else if (core::EqualFold(name, "Content-Type") && type.empty()) {
        type = value;
      }
    }
  }

  // Reads one part from its headers through the delimiter that ends it. A missing or unreadable
  // Content-Disposition makes it a skipped part, not an error.
  core::Status ReadPart() {
    std::string disposition, type;
    if (auto st = ReadHeaders(disposition, type); !st) return st;
    auto params = ParseHeaderParams(disposition);
    const bool form_data = params && params->type == "form-data";
    std::string field = form_data ? std::string(params->Get("name")) : "";
    // A part with a non-empty file name becomes a file; one with a field name but no file name, or
    // an empty one, becomes a value.
    std::string filename = form_data ? std::string(params->Get("filename")) : "";
    // A part that names no field is read and left out.
    Sink sink{.kind = field.empty() ? Sink::kSkip : filename.empty() ? Sink::kValue : Sink::kFile};
    if (sink.kind != Sink::kSkip && limits_.max_record_memory > 0) {
      // Charges what a part costs apart from its content, so that many tiny or empty parts cannot
      // use memory uncounted. A max_record_memory of 0 turns the charge off.
      const size_t record = kPartRecordBytes + field.size() + filename.size() + type.size();
      if (record > records_left_) return core::Fail(TooLarge("message too large"));
      records_left_ -= record;
    }
    if (sink.kind == Sink::kFile) {
      sink.file.field = std::move(field);
      sink.file.filename = std::move(filename);
      sink.file.content_type = std::move(type);
    } else {
      sink.field = std::move(field);
    }
    while (true) {
      size_t safe = 0;
      const size_t at = FindDelimiter(safe);
      // Without a delimiter only the bytes before `safe` are handed on; the rest waits in the
      // buffer for the next chunk.
      const size_t end = at != std::string::npos ? at : safe;
      if (auto st = Take(sink, std::string_view(buf_.data() + pos_, end - pos_)); !st) return st;
      pos_ = end;
      if (at != std::string::npos) {
        pos_ += delimiter_.size();
        return Finish(sink);
      }
      Compact();
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return core::Fail(Malformed("unexpected end of a part"));
    }
  }

  // The part under construction. `field` and `value` serve a value; a file keeps its field name
  // inside `file`.
  struct Sink {
    enum Kind { kSkip, kValue, kFile } kind;
    std::string field;
    std::string value;
    FormFile file;
  };

  core::Status Take(Sink& sink, std::string_view data) {
    if (data.empty() || sink.kind == Sink::kSkip) return core::Ok();
    if (sink.kind == Sink::kValue) {
      // Values are never spooled, so one that exceeds the memory left fails the whole form.
      if (data.size() > memory_left_) return core::Fail(TooLarge("message too large"));
      memory_left_ -= data.size();
      sink.value += data;
      return core::Ok();
    }
    FormFile& f = sink.file;
    f.size_ += static_cast<int64_t>(data.size());
    // Once a file has a spool it stays there, even if later bytes would fit in memory; its content
    // must lie in one place.
    if (!f.spool_ && data.size() <= memory_left_) {
      memory_left_ -= data.size();
      f.Keep(data);
      return core::Ok();
    }
    if (!f.spool_) {
      if (!spool_) {
        auto spool = UnnamedTemporaryFile();
        if (!spool) return std::unexpected(spool.error());
        spool_ = std::make_shared<core::Fd>(std::move(*spool));
      }
      // Parts arrive one after another, so this one's bytes follow the
      // last spooled part's in the file.
      f.spool_ = spool_;
      // Has to be noted before the blocks are written, since Spool moves spool_end_. With 100
      // bytes allowed and 80 held, 30 more do not fit: the 80 go out, the allowance is back at
      // 100, the 30 follow, and the next spooled file starts 110 further on.
      f.spool_at_ = spool_end_;
      for (const std::string& block : f.blocks_) {
        if (auto st = Spool(block); !st) return st;
        memory_left_ += block.size();
      }
      // Swapping with an empty vector gives the storage back, which clear() would not promise.
      std::vector<std::string>().swap(f.blocks_);
    }
    return Spool(data);
  }
  // Writes at the descriptor's own offset, which spool_end_ mirrors as long as content is written
  // through here alone.
  core::Status Spool(std::string_view data) {
    if (auto st = core::WriteAll(spool_->get(), data, "upload spool"); !st) return st;
    spool_end_ += static_cast<off_t>(data.size());
    return core::Ok();
  }

  // Values and files keep the order of the body, repeated names included; a skipped part leaves
  // nothing behind.
  core::Status Finish(Sink& sink) {
    if (sink.kind == Sink::kValue) {
      form_.values.emplace_back(std::move(sink.field), std::move(sink.value));
    } else if (sink.kind == Sink::kFile) {
      form_.files.push_back(std::move(sink.file));
    }
    return core::Ok();
  }

  Body& body_;
  const std::string delimiter_;
  const MultipartLimits& limits_;
  const std::function<void()>& before_read_;
  // Shared by the values and in-memory files of the whole form, not counted per part.
  size_t memory_left_;
  size_t records_left_;
  std::shared_ptr<core::Fd> spool_;  // made by the first part that spools
  off_t spool_end_ = 0;
  std::string buf_;
  std::vector<char> chunk_ = std::vector<char>(kChunk);
  // The first unread byte of buf_; everything before it may be dropped by Compact.
  size_t pos_ = 0;
  // Body bytes only, without the line end that buf_ starts with.
  int64_t read_ = 0;
  bool eof_ = false;
  size_t parts_ = 0;
  MultipartForm form_;
};

core::Result<MultipartForm> ReadMultipartForm(Body& body, std::string_view content_type,
                                              int64_t declared_length,
                                              const MultipartLimits& limits,
                                              const std::function<void()>& before_read) {
  auto type = ParseHeaderParams(content_type);
  if (!type || type->type != "multipart/form-data") {
    return core::Fail(
        core::Error("request Content-Type isn't multipart/form-data", core::ErrorKind::kInvalid));
  }
  const std::string boundary(type->Get("boundary"));
  // RFC 2046 allows a boundary at most 70 characters.
  if (boundary.empty() || boundary.size() > 70) {
    return core::Fail(Malformed("no multipart boundary param in Content-Type"));
  }
  // Refuses a body that declares itself too large before reading any of it; Fill still counts, in
  // case more arrives than was declared.
  if (declared_length > limits.max_body) return core::Fail(TooLarge("request body too large"));
  return FormBuilder(body, boundary, limits, before_read).Run();
}

core::Result<MultipartForm> ReadMultipartForm(const Request& r, const MultipartLimits& limits,
                                              const std::function<void()>& before_read) {
  // Without a Content-Type, Get gives an empty text, which fails to parse and is reported as not
  // being multipart/form-data.
  return ReadMultipartForm(r.body(), r.header.Get("Content-Type"), r.content_length, limits,
                           before_read);
}

}  // namespace yolvanex::http
