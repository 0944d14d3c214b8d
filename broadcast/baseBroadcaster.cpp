/*
 * Ties each sender's lifetime to a stall manager: construction registers the object and
 * destruction unregisters it, and the default constructor uses the process-wide manager. The
 * special-file hooks refuse by throwing, and the status text and byte count are read and written
 * under one mutex.
 */
#include "broadcast/baseBroadcaster.h"

#include <stdexcept>

#include "broadcast/broadcastStallManager.h"
#include "foundation/logger.h"

namespace {

// Loads the atomic pointer once; throwing here stops the delegating constructor from ever running,
// so no sender exists without a manager.
broadcastStallManager &processManagerOrThrow() {
    broadcastStallManager *m = processStallManager.load();
    if (m == nullptr) {
        throw std::logic_error("baseBroadcaster no stall manager");
    }
    return *m;
}

} // namespace

baseBroadcaster::baseBroadcaster() : baseBroadcaster(processManagerOrThrow()) {}

baseBroadcaster::baseBroadcaster(broadcastStallManager &stalls) : m_stalls(stalls) {
    // If this throws, for example on a duplicate registration, construction fails and the
    // destructor never runs, so nothing unregisters.
    m_stalls.registerBroadcaster(this);
}

baseBroadcaster::~baseBroadcaster() {
    // The catch keeps the exception from leaving a destructor, which would terminate the process.
    try {
        m_stalls.unregisterBroadcaster(this);
    } catch (const std::exception &e) {
        logError(std::string("[BROADCASTSTALLMANAGER] ") + e.what());
    }
}

void baseBroadcaster::refuseSpecialFiles() const {
    throw std::runtime_error("Internal error. " + protocolName() + " does not support special file relays");
}

void baseBroadcaster::relaySpecialFile(FILE *, const uniString::utf8 &, int) { refuseSpecialFiles(); }

void baseBroadcaster::clearSpecialFile(int) { refuseSpecialFiles(); }

std::string baseBroadcaster::getStatus() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_status;
}

void baseBroadcaster::setStatus(const std::string &status) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_status = status;
}

uint64_t baseBroadcaster::getBytesSent() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_bytesSent;
}

void baseBroadcaster::addBytesSent(uint64_t n) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_bytesSent += n;
}
