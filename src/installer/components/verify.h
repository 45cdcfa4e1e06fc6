#pragma once

// Health probes of installed components: whether each one really works on
// this host, and the wait for a freshly set-up component to come up.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::installer {

// One round of the component's probes; the first failure is the result. An
// id "remove_<feature>" checks instead that the feature has been removed.
// Unknown ids fail with `no verifier for component "<id>"`.
core::Status VerifyComponent(const core::Context& ctx, std::string_view id);

// Probes until the component is healthy, every 500 ms after a failed probe,
// for at most 30 seconds (then the last probe's error) or until the context
// ends (then its error).
core::Status WaitForComponent(const core::Context& ctx, std::string_view id);

// Connects to the Unix stream socket as a client of the PHP runtime would,
// waiting at most `timeout`, and returns the connected descriptor, which the
// caller closes. Errors read "dial unix <path>: <cause>".
core::Result<int> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

// Runs the program for at most 15 seconds, unlogged, collecting both output
// streams. A failure reads "<program>: <run error> (<output, trimmed>)".
core::Status checkCommand(const core::Context& ctx, std::string_view program,
                          std::vector<std::string> args);

}  // namespace yolvanex::installer
