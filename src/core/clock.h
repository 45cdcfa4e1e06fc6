#pragma once

// Wall time with an optional monotonic reading, as Go's time.Time carries
// them, and one injectable clock so that tests can pin "now".

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace yolvanex::core {

struct Time {
  int64_t unix_sec = 0;
  int32_t nsec = 0;  // 0..999'999'999
  // Nanoseconds since the process started; set on readings of the clock,
  // absent on times parsed from text.
  std::optional<int64_t> mono_ns;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
  int64_t Unix() const { return unix_sec; }
  int64_t UnixNano() const { return unix_sec * 1'000'000'000 + nsec; }
  // A copy without the monotonic reading (Go's t.Round(0)).
  Time Wall() const { return Time{unix_sec, nsec, std::nullopt}; }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_sec == b.unix_sec && a.nsec == b.nsec;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_sec <=> b.unix_sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The real clock. Its monotonic readings count from the first use in the
// process (taken during static initialisation).
const Clock& SystemClock();

// A clock that stands still until told otherwise.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
  std::chrono::nanoseconds advanced_{0};
};

}  // namespace yolvanex::core
