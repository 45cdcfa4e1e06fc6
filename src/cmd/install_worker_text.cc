/*
 * Reads progress out of a step's log lines and shapes the texts the worker stores or prints. The
 * functions share no state and work only on their arguments. cutBytes cuts at a plain byte count
 * and may split a character, while cutFailureText mends the end and marks the cut. dbeDiagnostic
 * shortens the statement with cutBytes and prints its arguments through FormatArg.
 */
#include "cmd/install_worker_text.h"

#include <fmt/format.h>

#include "core/gotext.h"

namespace yolvanex::cmd {

namespace {

constexpr size_t kDiagnosticSQLBytes = 160;
constexpr std::string_view kEllipsis = "…";

// %v of one argument of a statement.
std::string FormatArg(const db::Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "<nil>";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::get<db::Blob>(v).bytes;
}

}  // namespace

std::optional<int> reportedProgress(std::string_view level, std::string_view line) {
  if (level != "debug") return std::nullopt;
  constexpr std::string_view kMarker = "progress ";
  // Searching from the end lets the latest figure win: "progress 40% then progress 60%" gives 60.
  const size_t at = line.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  const size_t percent = rest.find('%');
  if (percent == std::string_view::npos || percent == 0) return std::nullopt;
  auto value = core::Atoi(rest.substr(0, percent));
  if (!value || *value > 100) return std::nullopt;
  return static_cast<int>(*value);
}

std::string_view cutBytes(std::string_view text, size_t max) { return text.substr(0, max); }

std::string cutFailureText(std::string_view text) {
  if (text.size() <= kWorkerTextBytes) return std::string(text);
  std::string_view head = text.substr(0, kWorkerTextBytes);
  // Find where the last character starts; when it does not fit whole, it
  // becomes one replacement character.
  size_t start = head.size();
  // A UTF-8 character has at most three continuation bytes, so three steps back suffice. If "€"
  // lost its last byte, this passes one continuation byte and the step below reaches the lead
  // byte.
  while (start > 0 && head.size() - start < 3 &&
         (static_cast<unsigned char>(head[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start > 0) --start;
  std::string out(head.substr(0, start));
  std::string_view last = head.substr(start);
  auto [rune, size] = core::DecodeRune(last);
  // A size of 1 means broken bytes; a U+FFFD really present in the text is three bytes long and is
  // kept.
  if (rune == U'\uFFFD' && size == 1) {
    core::AppendRune(out, U'\uFFFD');
  } else {
    out += last;
  }
  out += kEllipsis;
  return out;
}

std::string dbeDiagnostic(std::string_view tag, std::string_view sql,
                          const std::vector<db::Value>& args, const core::Error& err) {
  std::string shown(cutBytes(sql, kDiagnosticSQLBytes));
  if (sql.size() > kDiagnosticSQLBytes) shown += kEllipsis;
  std::vector<std::string> printed;
  printed.reserve(args.size());
  for (const db::Value& arg : args) printed.push_back(FormatArg(arg));
  return fmt::format("[dbe:{}] sql={} args={} err={}", tag, core::Quote(shown),
                     core::FormatList(printed), err.message());
}

}  // namespace yolvanex::cmd
