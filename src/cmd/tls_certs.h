#pragma once

// The self-signed certificate the daemon serves HTTPS with until the
// operator gives one of their own.

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace yolvanex::cmd {

struct TLSPair {
  std::string cert;  // <state>/tls/server.crt
  std::string key;   // <state>/tls/server.key
};

// Leaves an existing pair in <state_dir>/tls alone. When either file is
// missing, makes a new RSA 2048 pair valid for 3650 days from now and
// writes both files (certificate 0644, key 0600), each through a temporary
// file and a rename, so that no half-written pair is ever left in place.
core::Result<TLSPair> ensureTLSCerts(std::string_view state_dir,
                                     const core::Clock& clock = core::SystemClock());

}  // namespace yolvanex::cmd
