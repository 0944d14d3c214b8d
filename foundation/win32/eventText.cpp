/*
 * Chooses a Windows event type for a message letter through a five-character type map, and builds
 * an event's tab-separated text from a log message.
 */
#include "foundation/win32/eventText.h"

uint16_t eventTypeOf(const std::string &typeMap, int32_t letter) {
    if (typeMap.size() < 5)
        return eventTypeError;
    static const std::string letters = "EMWID";
    // The letter's position picks the map character: with map "EEWII", 'W' sits at position 2, so
    // map[2] 'W' gives eventTypeWarning.
    const std::size_t position = letters.find(static_cast<char>(letter));
    // Only letters 1 to 127 count, even when the char cast lands on a listed letter.
    if (letter <= 0 || letter > 127 || position == std::string::npos)
        return eventTypeNone;
    switch (typeMap[position]) {
    case 'E':
        return eventTypeError;
    case 'W':
        return eventTypeWarning;
    case 'I':
        return eventTypeInformation;
    default:
        return eventTypeNone;
    }
}

std::string eventText(const ZEV_logger::message &m, const std::string &applicationName) {
    std::string text = m.date().toStdString();
    text += '\t';
    text += applicationName;
    for (const auto &field : m.fields()) {
        // Fields with empty keys add nothing, not even a tab.
        if (field.first.empty())
            continue;
        text += '\t';
        text += field.first.toStdString();
        text += ':';
        text += field.second.toStdString();
    }
    return text;
}
