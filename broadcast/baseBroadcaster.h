#pragma once
// What every endpoint's audio sender (the Ranzel 1 stream and the Zarnoph
// broadcaster) has in common: a status text and a count of bytes sent for
// the admin status listing, the two hooks through which the special-file
// converter hands intro and backup files to a sender, and membership in the
// stall manager for the sender's whole life.
//
// The status and the byte count are thread-safe (the sender's thread writes
// them, the main thread reads them). Construction and destruction belong to
// the owner's thread; the sender's thread must have ended before the
// destructor runs.

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

class broadcastStallManager;

class baseBroadcaster {
public:
    // Special-file types.
    static constexpr int backupFile = 0;
    static constexpr int introFile = 1;

    // Registers with the process's stall manager (processStallManager);
    // throws std::logic_error "baseBroadcaster no stall manager" when there
    // is none.
    baseBroadcaster();
    // Registers with the given stall manager, which must outlive this
    // object. Throws what registerBroadcaster throws.
    explicit baseBroadcaster(broadcastStallManager &stalls);
    // Unregisters; a failure is logged, never thrown.
    virtual ~baseBroadcaster();
    baseBroadcaster(const baseBroadcaster &) = delete;
    baseBroadcaster &operator=(const baseBroadcaster &) = delete;

    // The protocol's name for the status listing ("Ranzel 1.0" for the
    // Ranzel stream).
    virtual std::string protocolName() const = 0;

    // Hands an open converted file and its temporary file's name to the
    // sender for upload (type backupFile or introFile). The base throws
    // std::runtime_error "Internal error. " + protocolName() + " does not
    // support special file relays".
    virtual void relaySpecialFile(FILE *file, const uniString::utf8 &name, int type);

    // Asks the sender to clear that kind of special file on its server. The
    // base throws as relaySpecialFile() does.
    virtual void clearSpecialFile(int type);

    std::string getStatus() const;
    void setStatus(const std::string &status);
    uint64_t getBytesSent() const;
    void addBytesSent(uint64_t n);

    // The stall manager this sender belongs to.
    broadcastStallManager &stallManager() const { return m_stalls; }

private:
    [[noreturn]] void refuseSpecialFiles() const;

    broadcastStallManager &m_stalls;
    mutable ZEV_namespace::mutex m_lock;  // guards m_bytesSent and m_status
    uint64_t m_bytesSent = 0;
    std::string m_status;
};
