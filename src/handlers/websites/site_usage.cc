// GET /api/domains/{id}/usage: what the service manager accounts to the
// website's own PHP service unit.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/gotext.h"
#include "core/gotime.h"
#include "exec/command.h"
#include "handlers/common.h"
#include "handlers/dashboard/service_status.h"
#include "handlers/websites/handlers.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// Limits the systemctl call alone; the database lookup before it runs on the request's own
// context.
constexpr auto kUsageDeadline = 3s;

// The property as an unsigned decimal 64-bit number; null when it is
// missing, is a marker text such as "[not set]", or is 2^64-1, which the
// service manager reports for a figure it does not know.
core::Json Figure(const unitProperties& props, std::string_view key) {
  const auto it = props.find(key);
  // An empty value needs this check, as the loop below would not run for it and would report 0, a
  // figure that can be real.
  if (it == props.end() || it->second.empty()) return nullptr;
  uint64_t value = 0;
  for (const char c : it->second) {
    // Signs, spaces and texts are all refused here; "[not set]" already fails at its bracket.
    if (c < '0' || c > '9') return nullptr;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 just fits and gives 2^64-1, while a 6 is
    // refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return nullptr;
    value = value * 10 + digit;
  }
  if (value == std::numeric_limits<uint64_t>::max()) return nullptr;
  return value;
}

}  // namespace

void WebHandler::SiteUsage(http::ResponseWriter& w, http::Request& r) {
  // The parsed number, not the text of the path, goes into both the query and the name of the
  // unit.
  const auto id = core::Atoi(r.PathValue("id"));
  if (!id) {
    WriteError(w, 400, "invalid site ID");
    return;
  }
  // Optional because the column may be NULL; NULL and an empty name are treated alike below.
  std::optional<std::string> runtime;
  if (auto st =
          WebDB
              ->QueryRowContext(r.context(), "SELECT runtime_username FROM domains WHERE id=?", *id)
              .Scan(runtime);
      !st) {
    if (st.error().Is(core::ErrorKind::kNoRows)) {
      WriteError(w, 404, "website not found");
    } else {
      WriteError(w, 500, st.error().message());
    }
    return;
  }
  // Such a website has no unit of its own to ask about. That is a normal answer, 200 with a
  // reason, and systemctl is not run.
  if (runtime.value_or("").empty()) {
    WriteJSON(
        w, 200, true,
        core::SortedObject(core::Json{
            {"site_id", *id},
            {"available", false},
            {"reason", "Legacy shared runtime; recreate this website for per-site accounting."}}),
        "");
    return;
  }

  // One call fetches all the properties, so the figures belong to about the same moment.
  const exec::Command show{
      .program = "systemctl",
      .args = {"show", "yolvanex-site-" + std::to_string(*id) + ".service",
               "--property=ActiveState,ControlGroup,CPUUsageNSec,MemoryCurrent,MemoryPeak,"
               "IOReadBytes,IOWriteBytes,TasksCurrent"}};
  // Output arrives in chunks, which are joined before parsing since a line may be split between
  // two. Error output is left out so it cannot mix with the properties.
  std::string out;
  const core::Context deadline = r.context().WithTimeout(kUsageDeadline);
  const core::Status ran =
      exec::RunCommand(deadline, show, [&](exec::OutputStream stream, std::string_view chunk) {
        if (stream == exec::OutputStream::kStdout) out += chunk;
      });
  deadline.Cancel();
  if (!ran) {
    WriteError(w, 503, "site accounting unavailable");
    return;
  }
  const unitProperties props = parseUnitProperties(out);
  // A missing property is an empty text here, whereas Figure makes it null.
  const auto text = [&](std::string_view key) {
    const auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  // Availability follows from ActiveState alone, so single figures can be null while available is
  // true. The last field tells the reader that work done for the site by the web server or the
  // database is not in these numbers.
  WriteJSON(w, 200, true,
            core::SortedObject(core::Json{
                {"site_id", *id},
                {"runtime_username", *runtime},
                {"available", text("ActiveState") == "active"},
                {"scope", "application_cgroup"},
                {"sampled_at", core::FormatRFC3339Nano(clock->Now())},
                {"cgroup", text("ControlGroup")},
                {"cpu_time_ns", Figure(props, "CPUUsageNSec")},
                {"memory_bytes", Figure(props, "MemoryCurrent")},
                {"memory_peak_bytes", Figure(props, "MemoryPeak")},
                {"io_read_bytes", Figure(props, "IOReadBytes")},
                {"io_write_bytes", Figure(props, "IOWriteBytes")},
                {"tasks", Figure(props, "TasksCurrent")},
                {"shared_webserver_and_database_included", false},
            }),
            "");
}

}  // namespace yolvanex::handlers
