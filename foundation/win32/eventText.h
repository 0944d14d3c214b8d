#pragma once
// What the event-log sink writes for a log message: the event type chosen by
// the type map and the event's one text. Plain C++; the sink itself
// (systemLogger.h) exists in the Windows build only.

#include <cstdint>
#include <string>

#include "foundation/logger.h"

// The event types of the Windows event log.
enum : uint16_t {
    eventTypeNone = 0,
    eventTypeError = 1,
    eventTypeWarning = 2,
    eventTypeInformation = 4,
};

// The event type for a message letter (as stored: 'E', 'M', 'W', 'I', 'D')
// under a type map whose first five characters give the types for those
// letters in that order ('E' error, 'W' warning, 'I' information, anything
// else none). A map of fewer than five characters makes every message an
// error; an unknown letter writes nothing (eventTypeNone).
uint16_t eventTypeOf(const std::string &typeMap, int32_t letter);

// The message's date, TAB, the application name, then for every field with
// a non-empty key, in key order, TAB, key, ":" and value. No line end.
std::string eventText(const ZEV_logger::message &m, const std::string &applicationName);
