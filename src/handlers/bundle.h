#pragma once

// The route table's view of the nine handler objects: each field of the
// bundle is the method of the object that serves the route. The objects
// must outlive the router built over the bundle.

#include "server/routes.h"

namespace yolvanex::handlers {

struct AuthHandler;
struct DashboardHandler;
struct WebHandler;
struct DatabaseHandler;
struct MailHandler;
struct DNSHandler;
struct SystemHandler;
struct FilesHandler;
class InstallerHandler;

server::HandlerBundle NewHandlerBundle(AuthHandler& auth, DashboardHandler& dash, WebHandler& web,
                                       DatabaseHandler& databases, MailHandler& mail,
                                       DNSHandler& dns, SystemHandler& system, FilesHandler& files,
                                       InstallerHandler& installer);

}  // namespace yolvanex::handlers
