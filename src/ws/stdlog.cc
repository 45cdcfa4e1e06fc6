/*
 * Builds the whole stamped line in memory first, then hands it to standard error.
 */
#include "ws/stdlog.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"
#include "core/gotime.h"

namespace yolvanex::ws {

void PrintLogLine(std::string_view line) {
  core::CivilTime t = core::ToCivil(core::SystemClock().Now(), /*local=*/true);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", t.year, t.month, t.day,
                                t.hour, t.minute, t.second, line);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    // An interrupted call wrote nothing, so the same bytes are tried again; another error ends the
    // loop without a report.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace yolvanex::ws
