#include "cmd/verify_component.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "auth/environment.h"
#include "core/context.h"
#include "core/gotext.h"

namespace yolvanex::cmd {

namespace {

constexpr auto kVerifyDeadline = std::chrono::seconds(90);

// Component health probes are not part of this build: every component is
// one without a verifier.
core::Status VerifyComponent(const core::Context&, std::string_view id) {
  return core::Fail("no verifier for component {}", core::Quote(id));
}

}  // namespace

int cmdVerifyComponent(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: yolvanex verify-component <component_id>\n", stderr);
    return 2;
  }
  if (auth::PanelNeighbour() != "NATIVE") {
    std::fputs("component verification blocked: existing panel owns host services\n", stderr);
    return 3;
  }
  auto ctx = core::Context::Background().WithTimeout(kVerifyDeadline);
  auto verified = VerifyComponent(ctx, args.front());
  ctx.Cancel();
  if (!verified) {
    fmt::print(stderr, "{}\n", verified.error());
    return 4;
  }
  return 0;
}

}  // namespace yolvanex::cmd
