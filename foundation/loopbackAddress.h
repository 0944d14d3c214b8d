#pragma once
// Whether a peer's address, as a socket reports it in text, is one of this
// machine's loopback addresses: IPv4 127.0.0.0/8, IPv6 ::1, or an IPv4
// loopback address mapped into IPv6 (::ffff:127.x.y.z). Brackets around an
// IPv6 address are allowed. Anything else, a name or malformed text
// included, is not loopback.

#include <string>

bool isLoopbackAddress(const std::string &address);
