// The streaming stages of a dump. Each cleaning stage decides a byte as soon
// as the bytes its whole-text counterpart would look at are there, and holds
// the rest back; the tests compare both for every split of tricky inputs.

#include "sqlclient/dump_stream.h"

#include <re2/re2.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/gotext.h"
#include "sqlclient/dump.h"
#include "sqlclient/dump_patterns.h"

namespace yolvanex::sqlclient {
namespace {

// Output is handed on in pieces of about this size.
constexpr size_t kFlushAt = 1 << 16;

constexpr std::string_view kDelimiter = "DELIMITER ";

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a line that begins as `line` does (a backslash first) may still
// be a whole "\restrict KEY" or "\unrestrict KEY" line.
bool MayBeRestrictLine(std::string_view line) {
  const std::string_view rest = line.substr(1);
  for (std::string_view word : {std::string_view("restrict "), std::string_view("unrestrict ")}) {
    if (rest.size() <= word.size()) {
      if (word.starts_with(rest)) return true;
      continue;
    }
    if (!rest.starts_with(word)) continue;
    for (char c : rest.substr(word.size())) {
      if (!AsciiAlnum(c)) return false;
    }
    return true;
  }
  return false;
}

// The bytes that need a look beyond themselves in code: everything else is
// copied as a run.
constexpr std::array<bool, 256> SpecialBytes() {
  std::array<bool, 256> special{};
  for (unsigned char c : std::string_view(";'\"`/CcD")) special[c] = true;
  return special;
}
constexpr std::array<bool, 256> kSpecial = SpecialBytes();

// White space as RE2's \s reads it.
bool ReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Scan { kNeedMore, kNoMatch, kMatch };

// How much of `s` (which begins with C or c) CreateDefiner needs to see to
// answer as it would on the whole rest of the text: kMatch with the length
// of that prefix, kNoMatch when no continuation can match, kNeedMore when
// the bytes so far do not tell.
struct Extent {
  Scan scan;
  size_t length = 0;
};

Extent CreateDefinerExtent(std::string_view s, bool at_end) {
  const size_t n = s.size();
  const Extent more{at_end ? Scan::kNoMatch : Scan::kNeedMore};
  size_t i = 0;
  auto word = [&](std::string_view lower) -> std::optional<Extent> {
    for (char w : lower) {
      if (i >= n) return more;
      if (Lower(s[i]) != w) return Extent{Scan::kNoMatch};
      ++i;
    }
    return std::nullopt;
  };
  auto spaces = [&](bool at_least_one) -> std::optional<Extent> {
    if (at_least_one) {
      if (i >= n) return more;
      if (!ReSpace(s[i])) return Extent{Scan::kNoMatch};
    }
    while (i < n && ReSpace(s[i])) ++i;
    if (i >= n) return more;
    return std::nullopt;
  };
  auto byte = [&](char want) -> std::optional<Extent> {
    if (i >= n) return more;
    if (s[i] != want) return Extent{Scan::kNoMatch};
    ++i;
    return std::nullopt;
  };
  if (auto e = word("create")) return *e;
  if (auto e = spaces(true)) return *e;
  if (auto e = word("definer")) return *e;
  if (auto e = spaces(false)) return *e;
  if (auto e = byte('=')) return *e;
  if (auto e = spaces(false)) return *e;
  if (auto e = byte('`')) return *e;
  // The user: pairs of backticks and other bytes, closed by a backtick that
  // an at sign follows. In a run of backticks only its last one can close,
  // and only when the run is odd.
  for (;;) {
    if (i >= n) return more;
    if (s[i] != '`') {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < n && s[i + run] == '`') ++run;
    if (i + run >= n) return more;
    i += run;
    if (run % 2 == 1) break;
  }
  if (auto e = byte('@')) return *e;
  if (auto e = byte('`')) return *e;
  // The host ends at the end of the match, so the greedy reading decides:
  // an odd run of backticks closes it at its last one; an even run is taken
  // whole, but would close at its last backtick but one should no odd run
  // follow before the text ends.
  size_t fallback = std::string_view::npos;
  for (;;) {
    if (i >= n) {
      if (!at_end) return Extent{Scan::kNeedMore};
      return fallback == std::string_view::npos ? Extent{Scan::kNoMatch} : Extent{Scan::kMatch, n};
    }
    if (s[i] != '`') {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < n && s[i + run] == '`') ++run;
    if (i + run >= n && !at_end) return Extent{Scan::kNeedMore};
    if (run % 2 == 1) return Extent{Scan::kMatch, at_end ? n : i + run + 1};
    fallback = i + run - 1;
    i += run;
  }
}

// Anonymous memory of `size` bytes on a boundary of its own size, where a
// huge page can back it, or nullptr.
char* AlignedPiece(size_t size) {
  void* mapped =
      ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + size - 1) & ~(uintptr_t{size} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const uintptr_t end = start + 2 * size; end > aligned + size) {
    ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  }
  char* piece = reinterpret_cast<char*>(aligned);
  (void)::madvise(piece, size, MADV_HUGEPAGE);
  return piece;
}

}  // namespace

PieceSink::~PieceSink() {
  for (char* piece : pieces_) ::munmap(piece, kPieceBytes);
}

core::Status PieceSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t used = size_ % kPieceBytes;
    if (used == 0 && size_ / kPieceBytes == pieces_.size()) {
      char* piece = AlignedPiece(kPieceBytes);
      if (piece == nullptr) return core::Fail(core::SysError("collect dump: mmap", errno));
      pieces_.push_back(piece);
    }
    const size_t n = std::min(bytes.size(), kPieceBytes - used);
    std::memcpy(pieces_.back() + used, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
  }
  return core::Ok();
}

core::Status BoundedSink::Write(std::string_view bytes) {
  if (bytes.size() > kMaxDumpBytes - written_) {
    return core::Fail(core::Error("dump exceeds 128 MB limit", core::ErrorKind::kTooLarge));
  }
  written_ += bytes.size();
  return next_.Write(bytes);
}

core::Status RestrictLineFilter::Keep(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() >= kFlushAt) return Flush();
  return core::Ok();
}

core::Status RestrictLineFilter::Flush() {
  if (out_.empty()) return core::Ok();
  auto st = next_.Write(out_);
  out_.clear();
  return st;
}

core::Status RestrictLineFilter::Write(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    switch (line_) {
      case Line::kStart:
        if (bytes[i] == '\\') {
          held_.assign(1, '\\');
          line_ = Line::kHeld;
          ++i;
          break;
        }
        rule_.Kept(bytes[i]);
        // A kept line: the line feed that ended the kept line before it
        // goes out first.
        if (kept_any_) out_.push_back('\n');
        kept_any_ = true;
        line_ = Line::kKept;
        break;
      case Line::kKept: {
        const void* feed = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
        const size_t end =
            feed == nullptr ? bytes.size() : static_cast<const char*>(feed) - bytes.data();
        if (auto st = Keep(bytes.substr(i, end - i)); !st) return st;
        i = end;
        if (feed != nullptr) {
          line_ = Line::kStart;
          ++i;
        }
        break;
      }
      case Line::kHeld: {
        const char c = bytes[i];
        if (c == '\n') {
          ++i;
          line_ = Line::kStart;
          if (rule_.Drops(held_)) break;
          if (kept_any_) out_.push_back('\n');
          kept_any_ = true;
          if (auto st = Keep(held_); !st) return st;
          break;
        }
        held_.push_back(c);
        ++i;
        if (!MayBeRestrictLine(held_)) {
          rule_.Kept('\\');
          if (kept_any_) out_.push_back('\n');
          kept_any_ = true;
          line_ = Line::kKept;
          if (auto st = Keep(held_); !st) return st;
        }
        break;
      }
    }
  }
  return core::Ok();
}

core::Status RestrictLineFilter::Close() {
  if (line_ == Line::kStart && kept_any_) out_.push_back('\n');
  if (line_ == Line::kHeld && !rule_.Drops(held_)) {
    if (kept_any_) out_.push_back('\n');
    out_.append(held_);
  }
  line_ = Line::kStart;
  kept_any_ = false;
  if (auto st = Flush(); !st) return st;
  return next_.Close();
}

core::Status DefinerStripper::Flush() {
  if (out_.empty()) return core::Ok();
  auto st = next_.Write(out_);
  out_.clear();
  return st;
}

size_t DefinerStripper::Run(std::string_view text, bool at_end) {
  const size_t n = text.size();
  const char* p = text.data();
  size_t i = 0;
  auto before = [&](size_t at) { return at > 0 ? p[at - 1] : prev_; };
  while (i < n) {
    if (mode_ == Mode::kQuoted) {
      // Up to and including the closing quote; a backslash (outside
      // backticks) takes the byte after it along, a doubled quote stays in.
      size_t j = i;
      bool closed = false;
      bool stalled = false;
      while (j < n) {
        const char c = p[j];
        if (c == '\\' && quote_ != '`') {
          if (j + 1 >= n && !at_end) {
            stalled = true;
            break;
          }
          j += 2;
          continue;
        }
        if (c == quote_) {
          if (j + 1 >= n && !at_end) {
            stalled = true;
            break;
          }
          if (j + 1 < n && p[j + 1] == quote_) {
            j += 2;
            continue;
          }
          ++j;
          closed = true;
          break;
        }
        ++j;
      }
      if (j > n) j = n;
      out_.append(p + i, j - i);
      i = j;
      if (closed) mode_ = Mode::kCode;
      if (stalled) return i;
      continue;
    }
    if (mode_ == Mode::kComment) {
      // A comment that is not executable is copied as it is, up to its
      // "*/" or, when it never closes, to the end.
      const std::string_view rest(p + i, n - i);
      const size_t close = rest.find("*/");
      if (close != std::string_view::npos) {
        out_.append(rest.substr(0, close + 2));
        i += close + 2;
        mode_ = Mode::kCode;
        continue;
      }
      const size_t keep = !at_end && rest.ends_with('*') ? 1 : 0;
      out_.append(rest.substr(0, rest.size() - keep));
      return n - keep;
    }
    // Code: copy the run of bytes that need no look beyond themselves.
    size_t j = i;
    while (j < n && !kSpecial[static_cast<unsigned char>(p[j])]) ++j;
    out_.append(p + i, j - i);
    i = j;
    if (i >= n) break;
    const char c = p[i];
    const std::string_view rest(p + i, n - i);
    if (c == 'D' && before(i) == '\n') {
      if (rest.size() < kDelimiter.size() && !at_end && kDelimiter.starts_with(rest)) return i;
      if (rest.starts_with(kDelimiter)) {
        const size_t feed = rest.find('\n');
        if (feed == std::string_view::npos && !at_end) return i;
        const std::string_view line = rest.substr(0, feed);
        const std::string_view trimmed = core::TrimSpace(line);
        if (trimmed != "DELIMITER ;;" && trimmed != "DELIMITER ;") out_.append(line);
        i += line.size();  // the line feed, if any, is copied next
        continue;
      }
    }
    if (c == ';') {
      if (rest.size() < 2 && !at_end) return i;
      out_.push_back(';');
      i += rest.size() >= 2 && rest[1] == ';' ? 2 : 1;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      out_.push_back(c);
      ++i;
      mode_ = Mode::kQuoted;
      quote_ = c;
      continue;
    }
    if (c == '/') {
      if (rest.size() < 2) {
        if (!at_end) return i;
      } else if (rest[1] == '*') {
        // Executable when the body begins with "!" or "M!".
        const std::string_view body = rest.substr(2);
        const bool undecided = body.empty() || (body == "M");
        if (undecided && !at_end) return i;
        const bool executable = body.starts_with("!") || body.starts_with("M!");
        if (!executable) {
          out_.append("/*");
          i += 2;
          mode_ = Mode::kComment;
          continue;
        }
        const size_t close = rest.find("*/", 2);
        if (close == std::string_view::npos) {
          if (!at_end) return i;
          out_.append(rest);
          return n;
        }
        std::string comment(rest.substr(0, close + 2));
        RE2::GlobalReplace(&comment, dumptext::DefinerClause(), "");
        out_.append(comment);
        i += close + 2;
        continue;
      }
    }
    if ((c == 'C' || c == 'c') && !dumptext::WordByte(before(i))) {
      const Extent extent = CreateDefinerExtent(rest, at_end);
      if (extent.scan == Scan::kNeedMore) return i;
      if (extent.scan == Scan::kMatch) {
        // The same two matches as the whole-text cleaning, on the bytes
        // that decide them.
        re2::StringPiece seen(rest.data(), extent.length), whole, create;
        if (dumptext::CreateDefiner().Match(seen, 0, seen.size(), RE2::ANCHOR_START, &whole, 1) &&
            RE2::PartialMatch(whole, dumptext::CreateDefiner(), &create)) {
          out_.append(create.data(), create.size());
          i += whole.size();
          continue;
        }
      }
    }
    out_.push_back(c);
    ++i;
  }
  return i;
}

core::Status DefinerStripper::Write(std::string_view bytes) {
  size_t used = 0;
  if (pending_.empty()) {
    // The usual case: the chunk is read where it lies.
    used = Run(bytes, false);
    if (used > 0) prev_ = bytes[used - 1];
    pending_.assign(bytes.substr(used));
    retry_at_ = 2 * pending_.size();
  } else {
    pending_.append(bytes);
    // Held input is looked at again only once it has doubled, so that a
    // long undecided construct costs linear time.
    if (pending_.size() >= retry_at_) {
      used = Run(pending_, false);
      if (used > 0) prev_ = pending_[used - 1];
      pending_.erase(0, used);
      retry_at_ = 2 * pending_.size();
    }
  }
  if (out_.size() >= kFlushAt) return Flush();
  return core::Ok();
}

core::Status DefinerStripper::Close() {
  const size_t used = Run(pending_, true);
  if (used > 0) prev_ = pending_[used - 1];
  pending_.clear();
  mode_ = Mode::kCode;
  prev_ = '\n';
  if (auto st = Flush(); !st) return st;
  return next_.Close();
}

}  // namespace yolvanex::sqlclient
