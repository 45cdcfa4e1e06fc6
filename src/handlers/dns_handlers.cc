#include "handlers/dns_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void DNSHandler::GetWebsiteDNS(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::MutateWebsiteDNS(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::ListZones(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::CreateZone(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::GetZone(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::UpdateZone(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::DeleteZone(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::ListRecords(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::CreateRecord(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::UpdateRecord(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DNSHandler::DeleteRecord(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
