/*
 * Checks the argument count and the host, runs one component's verification under a 90-second
 * deadline, and turns the outcome into the exit code.
 */
#include "cmd/verify_component.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "auth/environment.h"
#include "core/context.h"
#include "installer/components/verify.h"

namespace yolvanex::cmd {

namespace {

constexpr auto kVerifyDeadline = std::chrono::seconds(90);

}  // namespace

int cmdVerifyComponent(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: yolvanex verify-component <component_id>\n", stderr);
    return 2;
  }
  // Checked before the verification starts, so nothing is probed on a host that another panel
  // owns.
  if (auth::PanelNeighbour() != "NATIVE") {
    std::fputs("component verification blocked: existing panel owns host services\n", stderr);
    return 3;
  }
  auto ctx = core::Context::Background().WithTimeout(kVerifyDeadline);
  auto verified = installer::VerifyComponent(ctx, args.front());
  // Ends the context on success and failure alike, as soon as the verification has returned.
  ctx.Cancel();
  if (!verified) {
    fmt::print(stderr, "{}\n", verified.error());
    return 4;
  }
  return 0;
}

}  // namespace yolvanex::cmd
