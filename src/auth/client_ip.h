#pragma once

// The client's network address as the panel records and limits it. Only the
// connection's own peer counts: forwarding headers are set by the client and
// prove nothing.

#include <string>
#include <string_view>

#include "http/request.h"

namespace yolvanex::auth {

// The address of a socket peer given as "ip:port", "[ipv6]:port" or a bare
// address: IPv4-mapped IPv6 addresses as plain IPv4, any other IPv6 address
// in its compressed form (with its zone), "unknown" when it is no address.
std::string ClientIP(std::string_view peer);
// The address of the request's socket peer; request headers such as
// X-Forwarded-For are never consulted.
std::string ClientIP(const http::Request& r);

// What login limits count per: an IPv4 address itself, an IPv6 address its
// /64 network ("2001:db8:1:2::/64"), "unknown" for anything else.
std::string LoginIPScope(std::string_view address);

}  // namespace yolvanex::auth
