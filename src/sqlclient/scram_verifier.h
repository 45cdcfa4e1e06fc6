#pragma once

// PostgreSQL's stored form of a SCRAM-SHA-256 password (RFC 5802, RFC 7677),
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>", for a role
// whose password the daemon itself made.

#include <string>
#include <string_view>

namespace yolvanex::sqlclient {

// `password` must be plain ASCII without control characters, which the
// normalisation servers and clients apply to it leaves as it is; `salt` is
// raw bytes. libpq computes the same text (PQencryptPasswordConn) but always
// with the server's default count of iterations.
std::string ScramSha256Verifier(std::string_view password, std::string_view salt, int iterations);

}  // namespace yolvanex::sqlclient
