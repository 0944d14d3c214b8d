/*
 * Builds a metadata record from a file name, a tag container and a send time.
 */
#include "audio/metadataRecord.h"

metadataRecord::metadataRecord(const uniString::utf8 &fileName, const ::metadata &tags,
                               int64_t sendTime_)
    : name(fileName), metadata(tags), sendTime(sendTime_) {}
