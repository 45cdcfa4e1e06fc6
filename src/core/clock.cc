/*
 * Does the arithmetic on wall times that may carry a monotonic reading, and supplies the real and
 * the fake clock. FromUnix brings each sum into the range 0 to 999'999'999 for nsec, and Add
 * relies on it. The steady times of both clocks are tied to kProcessStart.
 */
#include "core/clock.h"

namespace yolvanex::core {

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += nsec / 1'000'000'000;
  nsec %= 1'000'000'000;
  // C++ division rounds towards zero, so a negative remainder borrows a second: FromUnix(0, -1)
  // becomes second -1 with nsec 999'999'999.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return Time{sec, static_cast<int32_t>(nsec), std::nullopt};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // The sum may be negative or exceed a second; FromUnix carries it over.
  Time out = FromUnix(unix_sec, nsec + d.count());
  if (mono_ns) out.mono_ns = *mono_ns + d.count();
  return out;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // Preferred when both times have one, so that a step of the wall clock between two readings does
  // not change the interval.
  if (mono_ns && earlier.mono_ns) return std::chrono::nanoseconds(*mono_ns - *earlier.mono_ns);
  return std::chrono::nanoseconds(UnixNano() - earlier.UnixNano());
}

namespace {

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

class RealClock : public Clock {
 public:
  Time Now() const override {
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto mono = std::chrono::steady_clock::now() - kProcessStart;
    Time t = Time::FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    t.mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
    return t;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return kProcessStart + advanced_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  // Computed from the old now_, so it has to come before the assignment. Setting an earlier time
  // moves Steady back too.
  advanced_ += std::chrono::nanoseconds(t.UnixNano() - now_.UnixNano());
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  advanced_ += d;
}

}  // namespace yolvanex::core
