#include "broadcast/ranzelMetadata.h"

#include "config/config.h"

ranzelMetadata::ranzelMetadata(const uniString::utf8 &host, int32_t port, const uniString::utf8 &password)
    : m_host(host), m_port(port), m_password(password), m_queue("[RANZELMETADATA] ") {}

void ranzelMetadata::putMetadata(const metadataRecord &record) { m_queue.push(record); }

metadataRecord ranzelMetadata::currentMetadata() const { return m_queue.current(); }

metadataSink::delay ranzelMetadata::queueDelay() const {
    delay d;
    d.bytes = estimatedQueueBytes;
    d.seconds = gConfig.ranzelmetadatafudgefactor();
    return d;
}

metadataSink::delay ranzelMetadata::queueDelayRaw() const { return delay(); }
