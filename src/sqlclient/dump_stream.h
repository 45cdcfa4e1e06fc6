#pragma once

// The dump as a stream: the stages a dump tool's output passes through while
// the tool still runs, each handing its bytes on to the next. The cleaning
// stages give, chunk by chunk, exactly the bytes their whole-text
// counterparts (dropRestrictLines, stripNativeDefiners) give for the joined
// input, wherever the chunks are cut: a construct that needs bytes not yet
// read is held back until they arrive or the input ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sqlclient/dump_patterns.h"

namespace yolvanex::sqlclient {

// Where dump bytes go. Write may be called with any split of the stream;
// Close marks its end, after which nothing is written.
class DumpSink {
 public:
  virtual ~DumpSink() = default;
  virtual core::Status Write(std::string_view bytes) = 0;
  virtual core::Status Close() { return core::Ok(); }
};

// Collects the stream in memory.
class StringSink : public DumpSink {
 public:
  core::Status Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return core::Ok();
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Collects the stream in memory in pieces of 2 MiB that are never moved, so
// that growing copies nothing and each page is touched once; the system is
// asked to back the pieces with huge pages, which cuts the page faults of a
// large dump from thousands to a few dozen.
class PieceSink : public DumpSink {
 public:
  static constexpr size_t kPieceBytes = size_t{2} << 20;

  PieceSink() = default;
  ~PieceSink() override;
  PieceSink(const PieceSink&) = delete;
  PieceSink& operator=(const PieceSink&) = delete;

  core::Status Write(std::string_view bytes) override;
  size_t size() const { return size_; }
  // The collected bytes, piece after piece.
  template <typename F>
  void ForEachPiece(F&& f) const {
    size_t left = size_;
    for (char* piece : pieces_) {
      const size_t n = left < kPieceBytes ? left : kPieceBytes;
      f(std::string_view(piece, n));
      left -= n;
    }
  }

 private:
  std::vector<char*> pieces_;
  size_t size_ = 0;
};

// Passes the stream on while its total stays within kMaxDumpBytes; the
// write that would pass it is refused whole with "dump exceeds 128 MB
// limit", as boundedBuffer refuses it.
class BoundedSink : public DumpSink {
 public:
  explicit BoundedSink(DumpSink& next) : next_(next) {}
  core::Status Write(std::string_view bytes) override;
  core::Status Close() override { return next_.Close(); }

 private:
  DumpSink& next_;
  size_t written_ = 0;
};

// dropRestrictLines as a stream.
class RestrictLineFilter : public DumpSink {
 public:
  explicit RestrictLineFilter(DumpSink& next) : next_(next) {}
  core::Status Write(std::string_view bytes) override;
  core::Status Close() override;

 private:
  enum class Line { kStart, kKept, kHeld };
  core::Status Keep(std::string_view bytes);
  core::Status Flush();

  DumpSink& next_;
  Line line_ = Line::kStart;
  bool kept_any_ = false;  // a kept line was begun: the next one is preceded by a line feed
  std::string held_;       // a line that may still turn out to be a restrict line
  dumptext::RestrictLines rule_;
  std::string out_;
};

// stripNativeDefiners as a stream.
class DefinerStripper : public DumpSink {
 public:
  explicit DefinerStripper(DumpSink& next) : next_(next) {}
  core::Status Write(std::string_view bytes) override;
  core::Status Close() override;

 private:
  enum class Mode { kCode, kQuoted, kComment };
  // Consumes what of `text` can be decided now (all of it when `at_end`)
  // and returns how many bytes that was.
  size_t Run(std::string_view text, bool at_end);
  core::Status Flush();

  DumpSink& next_;
  Mode mode_ = Mode::kCode;
  char quote_ = 0;
  char prev_ = '\n';     // the input byte before the next one: a line and word start
  std::string pending_;  // input read but not yet decided
  size_t retry_at_ = 0;  // held input is looked at again once it is this long
  std::string out_;
};

}  // namespace yolvanex::sqlclient
