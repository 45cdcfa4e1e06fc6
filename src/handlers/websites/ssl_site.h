#pragma once

// The website as the certificate and storage endpoints look it up: by its
// number or its domain.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/db.h"

namespace yolvanex::handlers {

struct sslSite {
  int64_t id = 0;
  std::string domain;
  std::string document_root;
  std::string status;  // NULL reads as ""
};

// The website whose id as text, or whose domain, is `id`.
core::Result<sslSite> lookupSSLSite(db::DB& web, const core::Context& ctx, std::string_view id);

}  // namespace yolvanex::handlers
