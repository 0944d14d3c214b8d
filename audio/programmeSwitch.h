#pragma once
// What the decode thread asks of the source and endpoint manager (which
// lives in broadcast/, above this folder, and implements this interface):
// which source is on air, and where the metadata of each source goes.
//
// Implementations are thread-safe.

#include "audio/metadataRecord.h"
#include "audio/sourceKey.h"

class programmeSwitch {
public:
    virtual ~programmeSwitch() = default;

    // The source that should be on air now.
    virtual sourceKey activeSource() const = 0;
    // Dispatches the stored record of key again when key is on air (see the
    // source and endpoint manager for the rules).
    virtual void setCurrentSource(const sourceKey &key, bool force) = 0;
    // Stores record as key's latest record and dispatches it when key is on
    // air. The implementation alone decides when the record goes out, the
    // same way whatever the source: callers hand it only the title.
    virtual void setSourceMetadata(const metadataRecord &record, const sourceKey &key) = 0;
};

// Where the decode thread reports whether it plays timed content (a live
// source) or playlist files; the broadcast stall manager implements it.
class timedContentReport {
public:
    virtual ~timedContentReport() = default;
    virtual void setTimedContent(bool timed) = 0;
};
