#include "broadcast/streamHost.h"

#include "foundation/socketOps.h"
#include "foundation/socketSystem.h"

bool isDottedStreamHost(const std::string &host)
{
    in_addr dotted{};
    return inet_pton(AF_INET, host.c_str(), &dotted) == 1;
}

bool streamHostAddress(const std::string &host, std::string &address)
{
    address.clear();
    if (isDottedStreamHost(host)) {
        address = host;
        return true;
    }
    if (host.empty())
        return false;
    std::string resolved;
    if (socketOps::resolve(resolved, host, 0) != 0 || resolved.empty())
        return false;
    address = resolved;
    return true;
}
