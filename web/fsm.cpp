#include "web/fsm.h"

#include "foundation/clock.h"

#include <cerrno>
#include <poll.h>

void trigger::merge(const trigger &other)
{
    readFds.insert(readFds.end(), other.readFds.begin(), other.readFds.end());
    writeFds.insert(writeFds.end(), other.writeFds.begin(), other.writeFds.end());
    if (other.wakeAt != 0)
        wakeNoLaterThan(other.wakeAt);
}

void trigger::wakeNoLaterThan(int64_t t)
{
    if (wakeAt == 0 || t < wakeAt)
        wakeAt = t;
}

int waitTimeoutMs(int64_t wakeAt, int64_t now)
{
    if (wakeAt == 0)
        return maxWaitMs;
    if (wakeAt <= now)
        return 0;
    return wakeAt - now < maxWaitMs ? static_cast<int>(wakeAt - now) : maxWaitMs;
}

void waitStep(const trigger &collected)
{
    std::vector<pollfd> fds;
    fds.reserve(collected.readFds.size() + collected.writeFds.size());
    for (int fd : collected.readFds)
        fds.push_back(pollfd{fd, POLLIN, 0});
    for (int fd : collected.writeFds)
        fds.push_back(pollfd{fd, POLLOUT, 0});
    const int timeout = waitTimeoutMs(collected.wakeAt, steadyMilliseconds());
    (void)::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
}
