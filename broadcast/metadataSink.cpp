/*
 * Builds a record from its parts and queues it through the sink's own putMetadata.
 */
#include "broadcast/metadataSink.h"

// Goes through virtual putMetadata, so each implementation's queueing applies here too.
void metadataSink::putMetadataParts(const uniString::utf8 &fileName, const ::metadata &tags, int64_t sendTime) {
    putMetadata(metadataRecord(fileName, tags, sendTime));
}
