#pragma once

// The one lock of every change that builds or removes websites and their
// owners on the host (accounts, site trees, web-server configuration,
// certificates). When it is held together with the DNS or the mail lock of
// a website, it is always taken first.

#include <mutex>

namespace yolvanex::handlers {

inline std::mutex hostProvisioningMu;

// The lock of website mailboxes: the mailbox changes take it alone, website
// deletion takes it after hostProvisioningMu while it checks that no
// mailbox of the website's mail domain is left, so neither can deadlock.
inline std::mutex siteMailMu;

}  // namespace yolvanex::handlers
