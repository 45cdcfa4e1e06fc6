#include <chrono>
#include <string>

#include "core/context.h"
#include "core/gotext.h"
#include "exec/command.h"
#include "installer/webserver/site_config_rules.h"

namespace yolvanex::installer {
namespace {

// The web server compiles rewrite patterns with PCRE; the host's grep in PCRE
// mode is the same engine, so a pattern it cannot compile would break the
// site's configuration.
constexpr std::string_view kGrep = "/usr/bin/grep";
constexpr std::chrono::milliseconds kPatternCheckTimeout = std::chrono::seconds(1);
std::chrono::milliseconds pattern_check_deadline = kPatternCheckTimeout;

// File tests (-f, -d, ...) and lexical comparisons (=, <, >) of a condition
// are no regular expressions.
bool IsConditionTest(std::string_view pattern) {
  return !pattern.empty() &&
         std::string_view("-=<>").find(pattern.front()) != std::string_view::npos;
}

}  // namespace

core::Status validateRewritePattern(const std::vector<std::string_view>& fields) {
  if (fields.size() < 3) return core::Fail("rewrite directive requires a pattern and target");
  const bool condition = core::EqualFold(fields[0], "RewriteCond");
  std::string_view pattern = condition ? fields[2] : fields[1];
  if (pattern.starts_with('!')) pattern.remove_prefix(1);
  if (condition && IsConditionTest(pattern)) return core::Ok();

  // Matching against /dev/null only compiles the pattern; the deadline bounds
  // a pathological one all the same.
  const core::Context ctx = core::Context::Background().WithTimeout(pattern_check_deadline);
  std::string output;
  core::Status run = exec::RunCommand(
      ctx,
      exec::Command{.program = std::string(kGrep),
                    .args = {"-P", "-e", std::string(pattern), "--", "/dev/null"},
                    .stderr_to = exec::StderrTo::kStdout},
      [&output](exec::OutputStream, std::string_view chunk) { output.append(chunk); });
  // Exit status 1 only says that nothing matched.
  if (run || run.error().message() == core::ExitStatusText(1)) return core::Ok();
  return core::Fail("rewrite PCRE check failed: {} {}", run.error(), output);
}

namespace testing {
void SetRewritePatternCheckDeadline(std::chrono::milliseconds deadline) {
  pattern_check_deadline = deadline.count() > 0 ? deadline : kPatternCheckTimeout;
}
}  // namespace testing

}  // namespace yolvanex::installer
