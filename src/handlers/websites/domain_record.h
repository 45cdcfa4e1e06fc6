#pragma once

// A website row as the website endpoints read and show it.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "db/models.h"

namespace yolvanex::handlers {

// Create and update bodies are one small record.
inline constexpr size_t kDomainBodyLimit = 16 << 10;

// The columns ScanDomain reads, in its order, for "SELECT ... FROM domains".
inline constexpr std::string_view kDomainColumns =
    "id, domain, document_root, owner_username, owner_home_dir, runtime_username, php_version, "
    "user_id, status, naming_scheme, created_at, updated_at";

// Reads one row of kDomainColumns (a db::Row or a db::Rows at a row). The
// owner, home and runtime names may be NULL (empty), the naming scheme too
// ("adj_noun").
template <typename Row>
core::Status ScanDomain(Row& row, db::Domain& d) {
  std::optional<std::string> owner, home, runtime, php, status, scheme;
  auto st = row.Scan(d.id, d.domain, d.document_root, owner, home, runtime, php, d.user_id, status,
                     scheme, d.created_at, d.updated_at);
  if (!st) return st;
  d.owner_username = owner.value_or("");
  d.owner_home_dir = home.value_or("");
  d.runtime_username = runtime.value_or("");
  d.php_version = php.value_or("");
  d.status = status.value_or("");
  d.naming_scheme = scheme.value_or("adj_noun");
  return {};
}

// Binds every key of the website record to `d` (times are only checked), so
// that a request body of that shape decodes as the record would.
core::JsonFields& BindDomainFields(core::JsonFields& fields, db::Domain& d);

// The website record in its field order; panel_username only when it is
// known.
core::Json DomainJson(const db::Domain& d);

}  // namespace yolvanex::handlers
