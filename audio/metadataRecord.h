#pragma once
// One timed metadata update: what a source publishes about the song now on
// air, and what every endpoint's title senders queue until it is due.
//
// A plain value built on one thread and handed to others by copy (the
// queues of the source and endpoint manager and of the metadata sinks hold
// copies). Copying copies the container through its own copy operations,
// which add the encoder stamp ("TENC") to a copy that has none.

#include "foundation/uniString.h"
#include "metadata/metadata.h"

#include <cstdint>

class metadataRecord {
public:
    // All texts empty, an empty container, sendTime 0, all flags false.
    metadataRecord() = default;
    // name = fileName, the container a copy of tags (so it carries the
    // encoder stamp; tags itself is unchanged), sendTime as given; the XML
    // texts empty and the flags false.
    metadataRecord(const uniString::utf8 &fileName, const ::metadata &tags, int64_t sendTime);

    // The song's file name, or a display title when isTitle() is set.
    uniString::utf8 name;
    // A metadata XML document received from a live source (a DJ or a
    // relay), as metadata::rebuiltXml wrote it again; empty otherwise.
    uniString::utf8 rawXml;
    ::metadata metadata;
    // The "<extension>" XML that lists the coming playlist songs; empty
    // otherwise.
    uniString::utf8 lookAheadXml;
    // The millisecond of the monotonic clock (steadyMilliseconds(),
    // foundation/clock.h) at which the update is to be sent, so that a step
    // of the system time neither holds titles back nor makes them stale, and
    // two titles due in the same second keep their order; 0 while not
    // scheduled.
    int64_t sendTime = 0;
    // rawXml is in the song form (message class 0x3901).
    bool is3901 = false;
    // rawXml is in the frame form (message class 0x3902).
    bool is3902 = false;

    // Whether name holds a display title rather than a file name; the
    // reference serves for setting it.
    bool &isTitle() { return m_isTitle; }
    bool isTitle() const { return m_isTitle; }

private:
    bool m_isTitle = false;
};
