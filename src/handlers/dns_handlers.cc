#include "handlers/dns_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

// The website zones in the PowerDNS database are not built yet; the
// administrator's own zones are in dns_zones.cc.
void DNSHandler::GetWebsiteDNS(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::MutateWebsiteDNS(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
