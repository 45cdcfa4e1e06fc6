#pragma once

// The daemon's limit of open descriptors.

#include <sys/resource.h>

namespace yolvanex::cmd {

// A service manager starts a service with a soft limit of 1024 descriptors,
// below what the HTTP server's caps of waiting connections (1024 in all, 128
// from one address) and the connections being served need: with it, a flood
// of idle connections would exhaust the descriptors before the oldest are
// shed, and a client that speaks could not connect. Raises the soft limit
// to the hard one, but no higher than kDescriptorLimit: the commands the
// daemon runs inherit it, and some close every descriptor up to their limit
// when they start. A failure leaves the limit as it was.
inline constexpr rlim_t kDescriptorLimit = 65536;
void RaiseDescriptorLimit();

}  // namespace yolvanex::cmd
