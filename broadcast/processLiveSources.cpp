// The process's live sources, the calls installed from above and the
// process's source and endpoint manager.

#include <string>

#include "audio/capture/capture.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/sourceRelay.h"
#include "broadcast/upperServices.h"

namespace {

broadcastUpperServices &upperServices() {
    static broadcastUpperServices services;
    return services;
}

class processSources : public liveSourceStatus {
public:
    bool captureActive() const override { return captureActiveFlag.load(); }

    bool activeDJ(uniString::utf8 &name) const override {
        const broadcastUpperServices &upper = upperServices();
        return upper.activeDJ && upper.activeDJ(name);
    }

    bool relayActive() const override { return gSourceRelay.isRelayActive(); }
};

} // namespace

void installBroadcastUpperServices(const broadcastUpperServices &services) { upperServices() = services; }

const broadcastUpperServices &installedBroadcastUpperServices() { return upperServices(); }

const liveSourceStatus &processLiveSources() {
    static const processSources sources;
    return sources;
}

sourceAndEndpointManager::sourceAndEndpointManager() : sourceAndEndpointManager(processLiveSources()) {}

// Built before main; its default live sources are a function-local static,
// so the order of static construction does not matter.
sourceAndEndpointManager gSourceAndEndpointManager;
