/*
 * Writes log messages to the Windows Application event log. registerEventSource records the
 * executable as the message file under the source's registry key. The sink's constructor calls it
 * before opening the source, and the destructor releases the handle. Each message is mapped to an
 * event type through the type map, turned into one text, and reported under a single event
 * identifier.
 */
#include "foundation/win32/systemLogger.h"

#include <stdexcept>

#include <windows.h>

#include "foundation/win32/eventText.h"
#include "foundation/win32/stdServiceWin32.h"
#include "foundation/win32/wideText.h"

void registerEventSource(const uniString::utf8 &sourceName) {
    const std::wstring key =
        L"System\\CurrentControlSet\\Services\\EventLog\\Application\\" + wideOrBytes(sourceName.toStdString());
    HKEY handle = nullptr;
    // Without write access to HKLM the key cannot be created, and registration is skipped
    // silently.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                          &handle, nullptr) != ERROR_SUCCESS)
        return;
    // The byte count includes the terminating zero, which REG_SZ values carry.
    const std::wstring path = wideOrBytes(executablePath.toStdString());
    ::RegSetValueExW(handle, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    const DWORD types = 1;
    ::RegSetValueExW(handle, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types), sizeof types);
    ::RegCloseKey(handle);
}


namespace ZEV_logger {

systemLogger_element::systemLogger_element(const uniString::utf8 &appName, const uniString::utf8 &sourceName,
                                           const uniString::utf8 &typeMap)
    : m_appName(appName.toStdString()), m_typeMap(typeMap.toStdString()) {
    registerEventSource(sourceName);
    // Registry failures above are ignored; only a failure to open the source here stops
    // construction.
    m_source = ::RegisterEventSourceW(nullptr, wideOrBytes(sourceName.toStdString()).c_str());
    if (!m_source)
        throw std::runtime_error("Could not register the event source for the system logs.");
}

systemLogger_element::~systemLogger_element() {
    if (m_source)
        ::DeregisterEventSource(m_source);
}

void systemLogger_element::log(const message &m) {
    if (!m_source)
        throw std::runtime_error("ZEV_logger::systemLogger_element::log Error writing to system log");
    const WORD type = eventTypeOf(m_typeMap, m.storedType());
    // Messages whose type the map sends to none are dropped without a report.
    if (type == eventTypeNone)
        return;
    const std::wstring text = wideOrBytes(eventText(m, m_appName));
    const wchar_t *strings[] = {text.c_str()};
    ::ReportEventW(m_source, type, 0, orvidEventId, nullptr, 1, 0, strings, nullptr);
}

} // namespace ZEV_logger
