#pragma once

// Why a component of an installation job failed, in words for the
// administrator: one failure sentence, and advice that names the kind of
// problem, what to do and which commands show more. Pure functions of
// texts.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace yolvanex::handlers {

struct installerRecovery {
  std::string Category;  // one of the category ids, "unknown" when none fits
  std::string Summary;
  std::vector<std::string> Actions;   // two steps, in order
  std::vector<std::string> Commands;  // diagnostic command lines; often none
};

// {"category", "summary", "actions", "commands"}, commands left out when
// there are none.
void to_json(core::Json& out, const installerRecovery& recovery);

// The component's failure sentence: its own error text when it wrote one,
// else the worker's output, else a plain statement that it stopped.
std::string componentFailureMessage(std::string_view component_id, int exit_code,
                                    std::string_view error_text, std::string_view output_tail);

// The advice for a failed component, chosen from its error text.
installerRecovery componentRecovery(std::string_view component_id, std::string_view error_text);

}  // namespace yolvanex::handlers
