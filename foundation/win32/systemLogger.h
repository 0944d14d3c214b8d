#pragma once
// The Windows event-log sink: writes log messages to the Application event
// log under an event source of its own, registered in the registry at
// construction so the event viewer finds the message file (the executable).
// Windows build only.

#include <string>

#include "foundation/logger.h"

namespace ZEV_logger {

class systemLogger_element : public logger_element<message> {
public:
    // Registers the source (registerEventSource, failures ignored) and opens
    // it. Throws "Could not register the event source for the system logs."
    // when it cannot be opened. typeMap: see eventTypeOf (eventText.h).
    systemLogger_element(const uniString::utf8 &appName, const uniString::utf8 &sourceName,
                         const uniString::utf8 &typeMap);
    ~systemLogger_element() override;
    systemLogger_element(const systemLogger_element &) = delete;
    systemLogger_element &operator=(const systemLogger_element &) = delete;

    void emptyHook0() override {}
    // Reports one event with eventText, of the type eventTypeOf gives; none
    // for a type of 0. The report's own failure is ignored.
    void log(const message &m) override;
    void emptyHook3() override {}

private:
    void *m_source = nullptr; // the event source handle
    std::string m_appName;
    std::string m_typeMap;
};

} // namespace ZEV_logger

// The event identifier of every event: the message file's one message, "%1".
const unsigned long orvidEventId = 0xC0000001UL;

// Writes the event source's registry entry: EventMessageFile (the executable
// path) and TypesSupported 1 under
// HKLM\System\CurrentControlSet\Services\EventLog\Application\<source>.
// Failures (no administrator rights, for instance) are ignored.
void registerEventSource(const uniString::utf8 &sourceName);
