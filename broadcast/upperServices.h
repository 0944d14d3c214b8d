#pragma once
// What broadcast/ asks of the DJ and playlist managers, which live above it
// in sources/. The application installs the calls at start-up, before any
// thread that uses them starts; until then there is no DJ on air and no head
// start to wait for.

#include <functional>

#include "foundation/uniString.h"

struct broadcastUpperServices {
    // The DJ on air: true and its login name, or false when none is.
    std::function<bool(uniString::utf8 &name)> activeDJ;
    // Waits at most ms milliseconds (-1: no limit) for the replay-gain head
    // start of the run's playlist manager, ending early when the stop flag
    // is set; true when it is given (or no manager runs).
    std::function<bool(int ms)> waitForHeadStart;
};

// Installs the calls; not thread-safe against their use.
void installBroadcastUpperServices(const broadcastUpperServices &services);
const broadcastUpperServices &installedBroadcastUpperServices();
