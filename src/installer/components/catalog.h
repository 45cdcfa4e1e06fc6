#pragma once

// The component catalogue: the installable host components in numbered
// groups, as the installer page offers them, and the table of components
// that have a real installer. The built-in catalogue never changes after
// start; fitting it to a host always works on a copy.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "installer/components/platform.h"

namespace yolvanex::installer {

enum class Tier {
  kEnabled,     // "enabled": a real installer exists and the component can be chosen
  kComingSoon,  // "coming_soon": shown, not selectable
};

std::string_view TierName(Tier tier);

struct Component {
  std::string id;
  std::string name;
  std::string description;
  std::string homepage_url;
  bool is_default = false;  // pre-selected on the installer page
  Tier tier = Tier::kComingSoon;
  std::string coming_soon_reason;
  int estimated_seconds = 0;
};

struct Group {
  std::string id;
  std::string title;
  int order = 0;
  std::vector<Component> components;
};

void to_json(core::Json& out, Tier tier);
void to_json(core::Json& out, const Component& component);
void to_json(core::Json& out, const Group& group);

// The built-in catalogue, adjusted once on first use: components without a
// real installer are demoted, the others take the installer's estimate.
const std::vector<Group>& Catalog();

// The estimated seconds of a component that has a real installer; nullopt
// for every other id. This one table decides which components may be
// enabled, their estimates and which ids the installation worker accepts.
std::optional<int> installerEstimate(std::string_view id);

// The Debian packages a component needs, in the order they are checked and
// installed; empty for components without packages.
std::vector<std::string> componentPackages(std::string_view id);

// A fresh copy of the catalogue fitted to the platform.
std::vector<Group> CatalogForPlatform(const Platform& platform);

// Every component by id; a later group's entry wins over an earlier one.
std::map<std::string, Component> FlatComponents(const std::vector<Group>& groups);

// Sorts by `order`, ascending; groups of equal order keep their places.
void SortByOrder(std::vector<Group>& groups);

}  // namespace yolvanex::installer
