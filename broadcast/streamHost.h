#pragma once
// The server address of an endpoint as both stream senders take it: a
// dotted IPv4 address as it stands, any other text as a host name that the
// resolver turns into its first IPv4 address. The admin API checks the form
// of an endpoint's address (isStreamHostText) before it stores it, and leaves
// the lookup to the senders.

#include <cstdint>
#include <string>

#include "foundation/socketOps.h"

// Whether the text is a dotted IPv4 address (no resolver needed).
bool isDottedStreamHost(const std::string &host);

// Whether the senders can take the text as their server's address without
// looking it up first: a dotted IPv4 address, or a host name (labels of 1
// to 63 letters, digits, "-" or "_" between dots, the last one not all
// digits, a dot at the end allowed, at most 253 bytes). Whether the name
// resolves is not asked.
bool isStreamHostText(const std::string &host);

// The address to connect to; false when the host is empty or does not
// resolve (address then empty, and cause, when given, says why: "no host
// set" or the resolver's own text).
bool streamHostAddress(const std::string &host, std::string &address, std::string *cause = nullptr);

// The tail every sender (the stream senders and the title sender) adds to a
// failure line, so that it names the endpoint and the cause:
// " (<name> at host:port, cause)", without "<name> at " when the endpoint has
// no name and without ", cause" when there is none (the line itself says
// it). The name (the endpointname option) and the cause (a server's answer,
// a system error) are cleaned for the log.
std::string streamFailureDetail(const std::string &name, const std::string &host, int32_t port,
                                const std::string &cause);

// The send buffer a stream socket asks for: two seconds of the stream at the
// larger of its configured and measured bit rates, and at least 4 KiB
// (Linux keeps twice what is asked, for its bookkeeping). Left to itself the
// system grows the buffer to megabytes, minutes of a stream, so a server
// that stops reading would be seen only once they are full; bounded, the
// sender's own time-out for a socket that takes nothing sees it within
// seconds of that limit.
int32_t streamSendBufferBytes(int32_t bitRate, double measuredBitRate);

// Sets that send buffer on s (before it connects). A refusal is no reason
// not to stream: it is ignored, and the system's buffer stays.
void boundStreamSendBuffer(socketOps::tSOCKET s, int32_t bitRate, double measuredBitRate);
