/*
 * Turns a component id into a step that the caller runs later, trying removal ids first, then the
 * test component, then the real installers. Looking up a step touches none of the installation
 * guards; they are checked each time the step runs. A real installation goes through guards,
 * catalogue, set-up and health check in that order, and the first failure ends it.
 */
#include "installer/components/step_for.h"

#include <unistd.h>

#include <chrono>

#include "auth/environment.h"
#include "installer/components/catalog.h"
#include "installer/components/removal.h"
#include "installer/components/verify.h"
#include "installer/real_installer.h"

namespace yolvanex::installer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTestComponent = "failing_test_component";

// Exercises the worker's failure path without touching the host.
core::Status FailingTestStep(const core::Context& ctx, const LogFunc& log) {
  if (log) log("info", "starting failing_test_component (test mode)");
  // A true result means the context ended during the wait; its error is then returned and the
  // simulated failure is never logged.
  if (ctx.WaitFor(1200ms)) return ctx.Err();
  if (log) log("error", "simulated failure in failing_test_component (test mode)");
  return core::Fail("simulated failure: failing_test_component");
}

core::Status InstallComponent(const core::Context& ctx, const LogFunc& log,
                              const std::string& component, CatalogResolver& resolver) {
  // Comes before the root check, so beside another panel this is the error even for an
  // unprivileged worker.
  if (auth::CoexistenceReadOnly()) {
    return core::Fail("component installation blocked: existing panel owns host services");
  }
  if (::geteuid() != 0) {
    return core::Fail("real installation requires Linux and a root installer worker");
  }
  const Platform platform = DetectPlatform();
  if (!platform.supported) return core::Fail("{}", platform.reason);

  const SharedCatalog catalog = resolver.Resolve(ctx, platform);
  const auto components = FlatComponents(*catalog);
  auto found = components.find(component);
  // A component can be absent from the catalogue or listed in a tier other than enabled. Only a
  // listed one has a reason to show; for an absent one the message ends after the colon.
  if (found == components.end() || found->second.tier != Tier::kEnabled) {
    const std::string reason = found == components.end() ? "" : found->second.coming_soon_reason;
    return core::Fail("component unavailable on this host: {}", reason);
  }

  const realInstaller installer{.ctx = ctx, .log = log, .id = component};
  installer.Log("info", "[" + component +
                            "] REAL installation started; package/configuration failures will "
                            "fail this job");
  if (auto installed = installer.install(component); !installed) {
    return core::Fail("{}: {}", component, installed.error());
  }
  // Set-up counts as 90 percent; 100 is logged only after the health check has passed.
  installer.Log("debug", ProgressLine(component, 90));
  if (auto healthy = WaitForComponent(ctx, component); !healthy) {
    return core::Fail("{} verification: {}", component, healthy.error());
  }
  installer.Log("debug", ProgressLine(component, 100));
  installer.Log("ok", "[" + component + "] installed and verified on this host");
  return core::Ok();
}

}  // namespace

// The step owns its copy of the component name but holds the resolver by reference, so the
// resolver must outlive every copy of the step.
Step RealInstallStep(std::string component, CatalogResolver& resolver) {
  return
      [component = std::move(component), &resolver](const core::Context& ctx, const LogFunc& log) {
        return InstallComponent(ctx, log, component, resolver);
      };
}

std::optional<StepEntry> StepFor(std::string_view id, bool test_mode) {
  if (auto removal = removalStepFor(id)) return removal;
  if (id == kTestComponent) {
    if (!test_mode) return std::nullopt;
    return StepEntry{.step = FailingTestStep, .estimated_seconds = 3};
  }
  if (auto seconds = installerEstimate(id)) {
    // The id is copied because the step may run after the viewed text is gone.
    return StepEntry{.step = RealInstallStep(std::string(id), HostCatalogResolver()),
                     .estimated_seconds = *seconds};
  }
  return std::nullopt;
}

}  // namespace yolvanex::installer
