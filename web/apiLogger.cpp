/*
 * Keeps the newest log messages in a bounded queue for the admin API. log() appends and trims
 * them, drain() hands them out, and installApiLogger publishes and registers one element.
 */
#include "web/apiLogger.h"

#include <stdexcept>
#include <string>

std::atomic<apiLogger_element *> apiLogElement{nullptr};

void apiLogger_element::log(const ZEV_logger::message &m)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_kept.push_back(m);
    // The 101st message drops the oldest one and adds 1 to the skipped count.
    while (m_kept.size() > capacity) {
        m_kept.pop_front();
        ++m_skipped;
    }
}

void apiLogger_element::drain(std::deque<ZEV_logger::message> &destination)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // After the swap and clear, anything destination held before is discarded.
    destination.swap(m_kept);
    m_kept.clear();
    if (m_skipped != 0)
        destination.push_front(ZEV_logger::warningMsg(std::to_string(m_skipped) + " messages skipped."));
    m_skipped = 0;
}

void installApiLogger()
{
    auto *element = new apiLogger_element();
    // The element is published before it is appended. On failure, the pointer is reset to null
    // before the delete.
    apiLogElement = element;
    try {
        if (processLogger == nullptr)
            throw std::runtime_error("installApiLogger no logger");
        processLogger->elements.push_back(element);
    } catch (...) {
        apiLogElement = nullptr;
        delete element;
        throw;
    }
}
