// A template and one message's values, checked and rendered as the send
// queue does. The input holds, between NUL bytes: subject, body, then pairs
// of a variable name and its pattern, then one value per variable in the
// same order. Whatever Render accepts must respect the limits it promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "mailcontrol/rules.h"

namespace mc = yolvanex::mailcontrol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = yolvanex::fuzz::Split(yolvanex::fuzz::AsText(data, size), '\0');
  if (parts.size() < 2) return 0;
  mc::Template t{.Name = "fuzz", .Subject = std::string(parts[0]), .Body = std::string(parts[1])};
  const size_t variables = (parts.size() - 2) / 3;
  if (variables > 0) t.Rules.emplace();
  mc::Values values;
  for (size_t i = 0; i < variables; ++i) {
    const std::string name(parts[2 + 2 * i]);
    (*t.Rules)[name] = mc::Rule{std::string(parts[3 + 2 * i]), 500};
    values[name] = std::string(parts[2 + 2 * variables + i]);
  }
  (void)mc::Validate(t.Name, t.Subject, t.Body, t.Rules);
  if (auto got = mc::Render(values, t)) {
    if (got->Subject.size() > 200 || got->Body.size() > 65536 ||
        mc::HasControlCharacter(got->Subject)) {
      std::abort();
    }
  }
  (void)mc::Address(t.Subject);
  return 0;
}
