#pragma once

// Names that must not be taken over by another account: a website or zone
// at a name, or at a parent of it, belongs to its own account's mail and DNS.

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"

namespace yolvanex::handlers {

// The name itself and every parent of it by whole labels:
// a.shop.example.com, shop.example.com, example.com, com.
std::vector<std::string> NameAndParents(const std::string& domain);

// Whether a website of another account has the name or is a parent of it.
// A failed check counts as an overlap.
bool websiteOverlapsAnotherAccount(db::DB& web, const std::string& domain, int64_t owner);

}  // namespace yolvanex::handlers
