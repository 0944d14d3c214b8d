#include "app/mainRequests.h"

#include "foundation/stopFlag.h"

#include <stdexcept>

namespace {

std::size_t slotOf(mainRequest request)
{
    return static_cast<std::size_t>(request);
}

} // namespace

mainRequests::~mainRequests()
{
    for (Win32SyncObject *source : m_sources)
        if (source != nullptr)
            source->unwatch(&m_wake);
}

void mainRequests::watch(mainRequest request, Win32SyncObject &source)
{
    forget(request);
    if (!source.watch(&m_wake))
        throw std::invalid_argument("[MAIN] A wake-up source that cannot be watched");
    m_sources[slotOf(request)] = &source;
    // A source set before the watch is seen at the next look.
    m_wake.notify();
}

void mainRequests::forget(mainRequest request)
{
    Win32SyncObject *&source = m_sources[slotOf(request)];
    if (source != nullptr)
        source->unwatch(&m_wake);
    source = nullptr;
}

void mainRequests::post(mainRequest request)
{
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_waiting[slotOf(request)] = true;
    }
    m_wake.notify();
}

bool mainRequests::collect()
{
    // In order, up to the first request found: a source behind it keeps its
    // signal (an automatic-reset one is not used up) for a later look.
    const std::lock_guard<std::mutex> guard(m_lock);
    for (std::size_t i = 0; i < count; ++i) {
        if (m_waiting[i])
            return true;
        if (m_sources[i] != nullptr && m_sources[i]->timedWait(0)) {
            m_waiting[i] = true;
            return true;
        }
    }
    return false;
}

std::optional<mainRequest> mainRequests::next(int ms)
{
    if (!m_wake.waitFor([this] { return collect() || stopFlag(); }, ms))
        return std::nullopt;
    const std::lock_guard<std::mutex> guard(m_lock);
    for (std::size_t i = 0; i < count; ++i) {
        if (m_waiting[i]) {
            m_waiting[i] = false;
            return static_cast<mainRequest>(i);
        }
    }
    return std::nullopt;
}
