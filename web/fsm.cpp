/*
 * Holds the trigger arithmetic and the poll wait that a driver runs between slice passes. merge
 * and wakeNoLaterThan fold every slicer's answer into one trigger, waitStep turns that trigger
 * into one poll() whose time-out comes from waitTimeoutMs, and concerns decides afterwards which
 * slicers the ready descriptors or a due wake-up time concern.
 */
#include "web/fsm.h"

#include "foundation/clock.h"
#include "foundation/socketSystem.h"

#include <algorithm>
#include <limits>

void trigger::merge(const trigger &other)
{
    readFds.insert(readFds.end(), other.readFds.begin(), other.readFds.end());
    writeFds.insert(writeFds.end(), other.writeFds.begin(), other.writeFds.end());
    if (other.wakeAt != 0)
        wakeNoLaterThan(other.wakeAt);
}

// 0 means no wake-up, so any t replaces it. Otherwise the earlier time wins: with wakeAt 500, t
// 300 gives 300 and t 700 keeps 500.
void trigger::wakeNoLaterThan(int64_t t)
{
    if (wakeAt == 0 || t < wakeAt)
        wakeAt = t;
}

int waitTimeoutMs(int64_t wakeAt, int64_t now)
{
    if (wakeAt == 0)
        return -1;
    if (wakeAt <= now)
        return 0;
    // poll() takes an int, so a longer gap is cut to the int maximum. The next pass then waits
    // again.
    const int64_t longest = std::numeric_limits<int>::max();
    return static_cast<int>(std::min(wakeAt - now, longest));
}

int64_t steadyNow()
{
    return steadyMilliseconds();
}

bool concerns(const trigger &waiting, const std::vector<socketOps::tSOCKET> &ready, int64_t now)
{
    if (waiting.readFds.empty() && waiting.writeFds.empty() && waiting.wakeAt == 0)
        return true;
    if (waiting.wakeAt != 0 && now >= waiting.wakeAt)
        return true;
    // waitStep stores ready sorted, which is what makes binary_search valid here.
    for (const std::vector<socketOps::tSOCKET> *fds : {&waiting.readFds, &waiting.writeFds})
        for (socketOps::tSOCKET fd : *fds)
            if (std::binary_search(ready.begin(), ready.end(), fd))
                return true;
    return false;
}

void waitStep(const trigger &collected, std::vector<socketOps::tSOCKET> *ready)
{
    std::vector<pollfd> fds;
    fds.reserve(collected.readFds.size() + collected.writeFds.size());
    for (socketOps::tSOCKET fd : collected.readFds)
        fds.push_back(pollfd{fd, POLLIN, 0});
    for (socketOps::tSOCKET fd : collected.writeFds)
        fds.push_back(pollfd{fd, POLLOUT, 0});
    int timeout = waitTimeoutMs(collected.wakeAt, steadyMilliseconds());
    // A clock that a test moves by hand may pass wakeAt at any moment: the
    // wait is cut into its slices, and the next pass looks again.
    if (timeout > 0)
        timeout = static_cast<int>(processClock().realWaitSlice(timeout));
    const int n = socketOps::pollSockets(fds.data(), fds.size(), timeout);
    if (ready == nullptr)
        return;
    ready->clear();
    // When n is 0 or below (time-out or poll error), ready stays empty whatever the revents hold.
    for (const pollfd &p : fds)
        if (n > 0 && p.revents != 0)
            ready->push_back(p.fd);
    std::sort(ready->begin(), ready->end());
}
