#pragma once
// The server address of an endpoint as both stream senders take it: a
// dotted IPv4 address as it stands, any other text as a host name that the
// resolver turns into its first IPv4 address. The admin API checks an
// endpoint's address with the same step before it stores it.

#include <string>

// Whether the text is a dotted IPv4 address (no resolver needed).
bool isDottedStreamHost(const std::string &host);

// The address to connect to; false when the host is empty or does not
// resolve (address then empty).
bool streamHostAddress(const std::string &host, std::string &address);
