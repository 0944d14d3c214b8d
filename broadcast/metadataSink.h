#pragma once
// The input side of one endpoint's title sender. The source and endpoint
// manager hands it timed metadata records and asks it how much audio lies
// between the encoder and the listener, so that it can choose each record's
// send time. Implemented by the Ranzel title updater (ranzelMetadata) and
// the Zarnoph broadcaster; both keep their pending records in a
// metadataSinkQueue.
//
// Implementations are thread-safe: records are put from whatever thread
// dispatches metadata, and taken by the sender's own thread.

#include <cstdint>

#include "audio/metadataRecord.h"

class metadataSink {
public:
    // Encoded audio still ahead of the listener, and an extra delay.
    struct delay {
        int32_t bytes = 0;     // encoded bytes between this sender and the listener
        double seconds = 0.0;  // extra seconds, from a configuration option
    };

    virtual ~metadataSink() = default;

    // Queues a copy of a timed record for sending.
    virtual void putMetadata(const metadataRecord &record) = 0;

    // Queues the record again for a server that has lost its title (its
    // stream connected again). By default as putMetadata(); a sender with
    // a queue leaves it out when the same title is on its way anyway.
    virtual void putMetadataAgain(const metadataRecord &record) { putMetadata(record); }

    // Builds a record from the three parts (the XML texts empty, the flags
    // false; the container copied, which adds the encoder stamp) and queues
    // it as putMetadata() does.
    virtual void putMetadataParts(const uniString::utf8 &fileName, const ::metadata &tags, int64_t sendTime);

    // A copy of the record the sender last took up for sending; a default
    // record before the first one.
    virtual metadataRecord currentMetadata() const = 0;

    // The estimated bytes still between this sender and the listener, and
    // the configured extra seconds. The manager turns the bytes into seconds
    // with the endpoint's bit rate.
    virtual delay queueDelay() const = 0;

    // The bytes the sender itself actually holds, with no estimate and no
    // configured extra.
    virtual delay queueDelayRaw() const = 0;
};
