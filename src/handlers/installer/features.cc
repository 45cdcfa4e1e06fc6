// Features after setup: the host's optional components listed with their
// selection, their service's state and whether they may be removed, and a
// change (add, repair, remove) run as an ordinary installation job. A
// feature still in use by websites or databases is never removed.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "auth/environment.h"
#include "auth/settings.h"
#include "core/gotime.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/dashboard/service_status.h"
#include "handlers/dashboard_stores.h"
#include "handlers/installer/handlers.h"
#include "http/request.h"
#include "installer/components/host_catalog.h"

namespace yolvanex::handlers {

namespace {

// 16 KiB for the body of a change request. A body that cannot be read within this limit is
// answered with 400.
constexpr size_t kFeatureChangeLimit = 16 * 1024;
// Bounds the one live check the feature list makes, so that a slow web server configuration cannot
// hold up the page for long.
constexpr auto kWebsiteCheckLimit = std::chrono::seconds(4);

// Shown for a component outside the removable list, both in the feature list and when its removal
// is refused.
constexpr std::string_view kProtected =
    "Core hosting and firewall features are protected. Use Repair to restore them.";
constexpr std::string_view kWebsiteUsageUnknown = "Website usage could not be checked.";

// One count; nullopt without a store or when it cannot be read.
template <typename... Args>
std::optional<int64_t> CountOf(db::DB* store, const core::Context& ctx, std::string_view sql,
                               const Args&... args) {
  // The nullopt result must stay distinct from zero: zero means nothing uses the feature and
  // allows removal, while an unknown count has to block it.
  int64_t n = 0;
  if (store == nullptr || !store->QueryRowContext(ctx, sql, args...).Scan(n)) return std::nullopt;
  return n;
}

bool HasComponent(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

}  // namespace

// A missing or undecodable list is an error, not an empty selection. Before setup the stored text
// is empty and decoding it fails, which is how Features comes to answer 409 on a fresh host.
std::expected<std::vector<std::string>, std::string> InstallerHandler::installedFeatureIDs() const {
  if (SystemDB == nullptr) return std::unexpected("system database is unavailable");
  auto text = auth::GetSetting(*SystemDB, "installed_components");
  if (!text) return std::unexpected("cannot read installed features: " + text.error().message());
  auto ids = decodeIDList(*text);
  if (!ids) return std::unexpected("cannot read installed features: " + ids.error().message());
  return std::move(*ids);
}

// Returns the reason a feature must stay, or an empty string when it may go. A count that cannot
// be read also blocks, so a database fault does not let a feature in use be removed. The count
// queries do not filter by user, so websites and databases of all accounts matter.
std::string InstallerHandler::featureRemovalBlock(const core::Context& ctx,
                                                  std::string_view component_id) const {
  if (!isRemovableFeature(component_id)) return std::string(kProtected);
  if (Dash == nullptr) return "Website and database usage could not be checked.";
  // The removable list has already narrowed this to php82, php83 and php84, so the positions cut
  // out below exist.
  if (component_id.starts_with("php")) {
    // php83 is PHP 8.3.
    const std::string version =
        fmt::format("{}.{}", component_id.substr(3, 1), component_id.substr(4));
    auto n =
        CountOf(Dash->WebDB, ctx, "SELECT COUNT(*) FROM domains WHERE php_version = ?", version);
    if (!n) return std::string(kWebsiteUsageUnknown);
    if (*n > 0) {
      return fmt::format("{} website(s) use PHP {}. Change their PHP version before removing it.",
                         *n, version);
    }
    return "";
  }
  // The DNS service is not tied to single websites in the domains table, so one recorded website
  // is enough to keep it.
  if (component_id == "powerdns") {
    auto n = CountOf(Dash->WebDB, ctx, "SELECT COUNT(*) FROM domains");
    if (!n) return std::string(kWebsiteUsageUnknown);
    return *n > 0 ? "Hosted websites are recorded. Keep their DNS service available." : "";
  }
  if (component_id == "postgresql") {
    auto n = CountOf(Dash->DatabaseDB, ctx,
                     "SELECT COUNT(*) FROM db_instances WHERE engine = 'postgresql'");
    if (!n) return "Database usage could not be checked.";
    return *n > 0 ? "PostgreSQL databases are recorded. Migrate them before removing this feature."
                  : "";
  }
  // Redis, pureftpd and letsencrypt arrive here: they are on the removable list and have no usage
  // count.
  return "";
}

// Returns the first reason to refuse, or nullopt when the whole change may run. One refused id
// refuses the full list, so a job is not started for part of a request. The checks that concern
// the host and the setup come before those on single features.
std::optional<std::string> InstallerHandler::validateFeatureChange(
    const core::Context& ctx, std::string_view operation,
    const std::vector<std::string>& ids) const {
  if (operation != "add" && operation != "repair" && operation != "remove") {
    return "operation must be add, repair or remove";
  }
  // Another control panel on the host owns its services, so even a repair is refused there.
  if (auth::PanelNeighbour() != "NATIVE") {
    return "feature changes blocked: existing panel owns host services";
  }
  // Stands before the installed list is read. On a fresh host that read would fail with a decoding
  // error instead of this clearer message.
  if (!EffectiveInstallCompleted(SystemDB)) {
    return "complete first-run setup before managing features";
  }
  if (ids.empty()) return "select at least one feature";
  auto installed = installedFeatureIDs();
  if (!installed) return installed.error();
  // The empty operation gives a catalogue without "remove_" entries. Clients must send bare ids;
  // "remove_redis" would be an unknown feature here, even for a removal.
  const JobCatalog catalog = featureJobCatalog(ctx, "");
  for (const auto& id : ids) {
    auto found = catalog.find(id);
    if (found == catalog.end()) return "unknown feature: " + id;
    const installer::Component& feature = found->second;
    // Add and repair need packages the host can offer. Removal skips this test, so a feature
    // demoted to another tier after it was installed can still be taken off.
    if (operation != "remove" && feature.tier != installer::Tier::kEnabled) {
      return fmt::format("{} is unavailable on this host: {}", feature.name,
                         feature.coming_soon_reason);
    }
    // Usage is checked before the selection, so a protected component gets the protection message
    // whether or not it is installed.
    if (operation == "remove") {
      if (std::string block = featureRemovalBlock(ctx, id); !block.empty()) {
        return fmt::format("{}: {}", feature.name, block);
      }
    }
    // Repair and remove act only on what is selected. Add does not look at the selection, so
    // adding a feature again is accepted.
    if (operation != "add" && !HasComponent(*installed, id)) {
      return fmt::format("{} is not in the installed feature selection; use Add first",
                         feature.name);
    }
  }
  return std::nullopt;
}

void InstallerHandler::Features(http::ResponseWriter& w, http::Request& r) {
  const core::Context& ctx = r.context();
  auto installed = installedFeatureIDs();
  // Also covers a null SystemDB, which installedFeatureIDs reports as an error; the reads below
  // dereference the pointer.
  if (!installed) return WriteError(w, 409, installed.error());
  std::vector<std::string> disabled;
  // The disabled list only affects how a status is shown, so a missing or undecodable one counts
  // as empty and does not fail the page.
  if (auto text = auth::GetSetting(*SystemDB, "disabled_components")) {
    disabled = decodeIDList(*text).value_or(std::vector<std::string>{});
  }
  const std::vector<serviceStatus> services = collectServiceStatus(ctx, *installed);

  core::Json groups = core::Json::array();
  const installer::SharedCatalog host = installer::ResolveHostCatalog(ctx);
  // Without a host catalogue the page still answers, with an empty list of groups.
  for (const installer::Group& group : host ? *host : std::vector<installer::Group>{}) {
    core::Json features = core::Json::array();
    for (const installer::Component& component : group.components) {
      core::Json feature = component;
      const bool selected = HasComponent(*installed, component.id);
      std::string status, detail;
      // Components with no entry among the collected services keep an empty status, which becomes
      // "not_installed" below.
      if (auto s = std::ranges::find(services, component.id, &serviceStatus::id);
          s != services.end()) {
        status = s->status;
        detail = s->detail;
      }
      if (status.empty()) status = "not_installed";
      // Needs all three: marked disabled, not selected, and not running. A removed feature whose
      // service still runs is shown as "active", because the real state matters more than the
      // mark.
      if (HasComponent(disabled, component.id) && !selected && status != "active") {
        status = "deactivated";
        detail = "Feature removed; packages and data retained. Add to reactivate.";
      }
      // The website component's state comes from a live check of its configuration and replaces
      // what was found above. Job id 0 is passed because no job is behind this check. A failure or
      // a timeout gives "unknown", not "not_installed".
      if (component.id == "website_mgmt" && selected) {
        if (verifyComponent(ctx.WithTimeout(kWebsiteCheckLimit), 0, component.id)) {
          status = "installed";
          detail = "Managed website configuration is available.";
        } else {
          status = "unknown";
          detail =
              "Managed website configuration could not be verified. Use Repair to reconcile it.";
        }
      }
      feature["selected"] = selected;
      feature["status"] = status;
      feature["detail"] = detail;
      // The key is present only when removal is blocked, so clients test for its presence.
      if (std::string block = featureRemovalBlock(ctx, component.id); !block.empty()) {
        feature["removal_block"] = block;
      }
      features.push_back(std::move(feature));
    }
    groups.push_back({{"id", group.id}, {"title", group.title}, {"features", features}});
  }

  // Keeps its shape when there is no job yet: the scan below then fails and id 0 with empty texts
  // is sent.
  core::Json latest = {{"id", 0}, {"status", ""}, {"operation", ""}};
  int64_t latest_id = 0;
  std::string latest_status, latest_operation;
  if (SystemDB
          ->QueryRowContext(ctx,
                            "SELECT id, COALESCE(status, ''), COALESCE(feature_operation, '') "
                            "FROM installer_jobs ORDER BY id DESC LIMIT 1")
          .Scan(latest_id, latest_status, latest_operation)) {
    latest = {{"id", latest_id}, {"status", latest_status}, {"operation", latest_operation}};
  }
  core::Json installed_list = core::Json::array();
  for (const auto& id : *installed) installed_list.push_back(id);
  // Reports the neighbour and setup conditions that validateFeatureChange enforces, so a client
  // can disable its controls; the change request checks them again.
  WriteJSON(w, 200, true,
            core::SortedObject({{"groups", groups},
                                {"installed_components", installed_list},
                                {"install_completed", EffectiveInstallCompleted(SystemDB)},
                                {"read_only", auth::PanelNeighbour() != "NATIVE"},
                                {"last_checked", core::FormatRFC3339NanoLocal(clock->Now())},
                                {"active", hasActiveJob()},
                                {"latest_job", latest}}),
            "");
}

// Checks a change and hands it to the ordinary installer queue. A busy host or a refused change
// gets 409, a malformed or oversized body 400.
void InstallerHandler::ChangeFeatures(http::ResponseWriter& w, http::Request& r) {
  // Held until return, so the active-job check, the validation and the enqueueing of one request
  // are not interleaved with those of another.
  std::lock_guard lock(enqueue_mu_);
  if (hasActiveJob()) return WriteError(w, 409, "a feature or installer job is already running");
  installRunRequest req;
  auto body = http::ReadBody(r, kFeatureChangeLimit);
  if (!body || !core::JsonFields()
                    .Bind("operation", &req.Operation)
                    .Bind("components", &req.Components)
                    .Decode(*body)) {
    return WriteError(w, 400, "invalid feature change");
  }
  if (auto refused = validateFeatureChange(r.context(), req.Operation, req.Components)) {
    return WriteError(w, 409, *refused);
  }
  // Only after validation, which looks up bare ids. From here on "redis" travels as
  // "remove_redis", the form the job catalogue knows for removals and the commit strips again.
  if (req.Operation == "remove") {
    for (auto& id : req.Components) id = std::string(kRemovePrefix) + id;
  }
  enqueueInstall(w, r, req);
}

}  // namespace yolvanex::handlers
