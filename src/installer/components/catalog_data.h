#pragma once

// The catalogue as it is stored, before the start-up adjustment.

#include <vector>

#include "installer/components/catalog.h"

namespace yolvanex::installer {

std::vector<Group> BuiltInCatalog();

}  // namespace yolvanex::installer
