// The process's live sources and the process's source and endpoint manager.

#include <string>

#include "audio/capture/capture.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/sourceRelay.h"
#include "sources/djMgr.h"

namespace {

class processSources : public liveSourceStatus {
public:
    bool captureActive() const override { return captureActiveFlag.load(); }

    bool activeDJ(uniString::utf8 &name) const override {
        djMgr *dj = processDJManager.load();
        if (dj == nullptr) {
            return false;
        }
        djInfo info;
        std::string streamType;
        std::string peerAddress;
        int32_t peerPort = 0;
        if (!dj->getActiveDJ(info, streamType, peerAddress, peerPort)) {
            return false;
        }
        name = info.name;
        return true;
    }

    bool relayActive() const override { return gSourceRelay.isRelayActive(); }
};

} // namespace

const liveSourceStatus &processLiveSources() {
    static const processSources sources;
    return sources;
}

sourceAndEndpointManager::sourceAndEndpointManager() : sourceAndEndpointManager(processLiveSources()) {}

// Built before main; its default live sources are a function-local static,
// so the order of static construction does not matter.
sourceAndEndpointManager gSourceAndEndpointManager;
