/*
 * Maps WinSock error codes to fixed English texts for messages, falling back to the bare number
 * for a code the table does not hold.
 */
#include "foundation/win32/winsockErrors.h"

#include <map>

namespace {

// As a function-local static, the table is built on first use, so a lookup made from another
// file's static initializer never meets an unbuilt map, and the language guarantees a single build
// even when threads race to the first call.
const std::map<int32_t, const char *> &errorTexts() {
    // Keys are unique; codes missing here, such as 10059 or 10062, are not errors but simply take
    // the decimal fallback.
    static const std::map<int32_t, const char *> texts = {
        {10004, "Interrupted function call: A blocking operation was interrupted by a call to WSACancelBlockingCall."},
        {10014, "Bad address: The system detected an invalid pointer address in attempting to use a pointer argument of a call."},
        {10022, "Invalid argument: Some invalid argument was supplied."},
        {10024, "Too many open descriptors: No more socket descriptors are available."},
        {10035, "Call would block: Non-blocking call will block."},
        {10036, "Operation now in progress: A blocking operation is currently executing."},
        {10037, "Operation already in progress: An operation was attempted on a nonblocking socket with an operation already in progress."},
        {10038, "Socket operation on non socket: An operation was attempted on something that is not a socket."},
        {10039, "Destination address required: A required address was omitted from an operation on a socket."},
        {10040, "Message too long: A message sent on a datagram socket was larger than the internal message buffer."},
        {10041, "The specified protocol is the wrong type for this socket."},
        {10042, "Bad Protocol option."},
        {10043, "The specified protocol is not supported."},
        {10044, "The specified socket type is not supported in this address family."},
        {10045, "Socket operation not supported."},
        {10046, "Protocol family not supported."},
        {10047, "The specified address family is not supported"},
        {10048, "Address already in use."},
        {10049, "Cannot assign requested address."},
        {10050, "A network subsystem or the associated service provider has failed"},
        {10051, "Nework is unreachable."},
        {10052, "Network dropped connection on reset."},
        {10053, "Software caused connection abort."},
        {10054, "Connection reset by peer."},
        {10055, "No buffer space is available. The socket cannot be created."},
        {10056, "Socket is already connected."},
        {10057, "Socket is not connected."},
        {10058, "Cannot send after socket shutdown."},
        {10060, "Connection timed out."},
        {10061, "Connection refused."},
        {10064, "Host is down."},
        {10065, "No route to host."},
        {10067, "Too many processes."},
    };
    return texts;
}

} // namespace

std::string winsockErrorText(int32_t code) {
    // errorTexts() returns the same map on each call, so comparing this iterator with the end() of
    // a second call is valid.
    const auto found = errorTexts().find(code);
    if (found != errorTexts().end())
        return found->second;
    // Example: winsockErrorText(10059) returns "error code 10059", and a negative code such as -1
    // gives "error code -1".
    return "error code " + std::to_string(code);
}
