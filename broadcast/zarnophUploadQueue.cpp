/*
 * Keeps a broadcaster's intro and backup uploads. Entries wait in a deque, and next() sends the
 * front one a step at a time. Once a file is sent whole, or a clear request is announced, the
 * entry moves into a map keyed by file type. m_sent and m_length describe the front file while it
 * is being sent and are both -1 otherwise. Each entry owns an open handle and a temporary file,
 * both released when the entry is destroyed, so dropping or replacing an entry deletes its file.
 */
#include "broadcast/zarnophUploadQueue.h"

#include "broadcast/baseBroadcaster.h"
#include "config/config.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// The current errno in decimal followed by its text in parentheses; the
// failure texts below carry the number as they always have.
std::string errnoAndText() {
    const int code = errno;
    return std::to_string(code) + " (" + std::strerror(code) + ")";
}

} // namespace

using ZEV_logger::cleanLogText;

// ---- entries ----

zarnophUploadQueue::entry::entry(FILE *file, std::string name, int type, const std::string &logPrefix)
    : m_file(file), m_name(std::move(name)), m_type(type), m_logPrefix(logPrefix) {}

// The source gives up its handle and name so its destructor neither closes the file nor deletes
// it.
zarnophUploadQueue::entry::entry(entry &&other) noexcept
    : m_file(other.m_file), m_name(std::move(other.m_name)), m_type(other.m_type),
      m_logPrefix(std::move(other.m_logPrefix)) {
    other.m_file = nullptr;
    other.m_name.clear();
}

zarnophUploadQueue::entry &zarnophUploadQueue::entry::operator=(entry &&other) noexcept {
    if (this != &other) {
        // The entry being overwritten closes and deletes its own file first.
        release();
        m_file = other.m_file;
        m_name = std::move(other.m_name);
        m_type = other.m_type;
        m_logPrefix = std::move(other.m_logPrefix);
        other.m_file = nullptr;
        other.m_name.clear();
    }
    return *this;
}

zarnophUploadQueue::entry::~entry() { release(); }

// A clear request has no handle and an empty name, so releasing it does nothing.
void zarnophUploadQueue::entry::release() {
    if (m_file != nullptr)
        std::fclose(m_file);
    m_file = nullptr;
    if (!m_name.empty()) {
        if (gConfig.zarndebug())
            logDebug(m_logPrefix + "Deleting temp file " + cleanLogText(m_name));
        removeFile(uniString::utf8(m_name));
        m_name.clear();
    }
}

// ---- the queue ----

zarnophUploadQueue::zarnophUploadQueue(std::string logPrefix) : m_logPrefix(std::move(logPrefix)) {}

std::string zarnophUploadQueue::typeName(int type) {
    if (type == baseBroadcaster::introFile)
        return "intro";
    if (type == baseBroadcaster::backupFile)
        return "backup";
    throw std::runtime_error("Unknown special file type " + std::to_string(type));
}

void zarnophUploadQueue::add(FILE *file, const std::string &name, int type) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_queue.emplace_back(file, name, type, m_logPrefix);
}

void zarnophUploadQueue::addClear(int type) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_queue.emplace_back(nullptr, std::string(), type, m_logPrefix);
}

bool zarnophUploadQueue::pending() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // m_sent is 0 or more while a file is part sent, even when nothing else waits.
    return m_sent >= 0 || !m_queue.empty();
}

zarnophUploadQueue::step zarnophUploadQueue::next(std::size_t maxChunk) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    try {
        return _next(maxChunk);
    } catch (...) {
        _dropFront();
        throw;
    }
}

zarnophUploadQueue::step zarnophUploadQueue::_next(std::size_t maxChunk) {
    step s;
    // No file is in flight, so the front entry is announced.
    if (m_sent < 0) {
        if (m_queue.empty())
            return s;
        entry &front = m_queue.front();
        s.type = front.type();
        (void)typeName(s.type);
        if (front.file() == nullptr) {
            // A clear is recorded as on the server at once, and recording it replaces, and so
            // deletes, the file of that type the server had.
            s.what = step::kind::clear;
            _recordFront();
            return s;
        }
        const std::string &name = front.name();
        FILE *f = front.file();
        // "caused and error" is the failure text as log readers know it.
        if (std::fflush(f) != 0)
            throw std::runtime_error("Attempt to flush file " + name + " caused and error " + errnoAndText());
        if (std::fseek(f, 0, SEEK_END) != 0)
            throw std::runtime_error("Attempt to seek file " + name + " to the end caused an error " +
                                     errnoAndText());
        const long length = std::ftell(f);
        if (length < 0)
            throw std::runtime_error("Attempt to get file length for file " + name + " failed with error " +
                                     errnoAndText());
        // A zero length is thrown as a failure, so an announcement of a file never carries 0.
        if (length == 0)
            throw std::runtime_error("Length of file " + name + " is zero");
        // Back to the first byte, where the chunk reads begin.
        if (std::fseek(f, 0, SEEK_SET) != 0)
            throw std::runtime_error("Attempt to seek file " + name + " to the beginning caused an error " +
                                     errnoAndText());
        m_length = length;
        m_sent = 0;
        s.what = step::kind::announce;
        s.length = length;
        return s;
    }
    if (m_queue.empty())
        throw std::runtime_error(std::string("specialFileCheck") +
                                 " Fatal internal error, somehow the special file queue got cleared mid-file");
    entry &front = m_queue.front();
    // Each chunk is the rest of the file or maxChunk, whichever is smaller. For example, a
    // 10000-byte file with maxChunk 4096 goes as 4096, 4096 and 1808 bytes, and the third chunk is
    // marked last.
    const std::size_t n =
        static_cast<std::size_t>(std::min<int64_t>(m_length - m_sent, static_cast<int64_t>(maxChunk)));
    s.data.assign(n, '\0');
    // A short read throws, and next() drops the file.
    if (std::fread(&s.data[0], 1, n, front.file()) != n)
        throw std::runtime_error("I/O error reading from file " + front.name());
    s.what = step::kind::chunk;
    s.type = front.type();
    m_sent += static_cast<int64_t>(n);
    // With the last chunk the file is recorded as on the server and the state is reset for the
    // next entry.
    if (m_sent >= m_length) {
        s.last = true;
        _recordFront();
    }
    return s;
}

void zarnophUploadQueue::refused() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // Only an announced file with no chunk sent yet (m_sent 0) is dropped. With m_sent at -1 the
    // refused announcement was a clear, which is already recorded, so the front entry is left
    // alone.
    if (m_sent == 0)
        _dropFront();
}

void zarnophUploadQueue::requeueAll() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // The map runs in ascending type order and each entry is pushed to the front in turn, so the
    // highest type ends up first in the queue.
    for (auto &e : m_onServer)
        m_queue.push_front(std::move(e.second));
    m_onServer.clear();
    // A half-sent front file stays in the queue. With the state reset, its next step is a fresh
    // announcement that re-reads its length and seeks back to its start.
    m_sent = m_length = -1;
}

void zarnophUploadQueue::_recordFront() {
    entry &front = m_queue.front();
    const int type = front.type();
    m_onServer.erase(type);  // releases the older file of this type
    m_onServer.emplace(type, std::move(front));
    m_queue.pop_front();
    // Leaves no file in flight.
    m_sent = m_length = -1;
}

void zarnophUploadQueue::_dropFront() {
    if (!m_queue.empty())
        m_queue.pop_front();
    // No file is on its way any more, even when the queue was found empty.
    m_sent = m_length = -1;
}
