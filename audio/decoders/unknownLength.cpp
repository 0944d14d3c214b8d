#include "audio/decoders/unknownLength.h"

#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/syncObjects.h"

#include <deque>
#include <functional>
#include <set>

namespace {

// The files already warned about, oldest first in the order. A file is
// kept as a hash of its name and identity, so that the memory stays small
// whatever the paths' length (two files of one hash share a warning).
class warnedFiles {
public:
    // True the first time for a key (and remembers it).
    bool firstTime(std::size_t key)
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        if (!m_keys.insert(key).second)
            return false;
        m_order.push_back(key);
        if (m_order.size() > unknownLengthFilesKept) {
            m_keys.erase(m_order.front());
            m_order.pop_front();
        }
        return true;
    }

private:
    ZEV_namespace::mutex m_lock;  // guards m_keys and m_order
    std::set<std::size_t> m_keys;
    std::deque<std::size_t> m_order;
};

} // namespace

bool firstWarningForFile(const std::string &kind, const uniString::utf8 &path)
{
    // The process's one memory: every decoder of every thread reads files
    // that the others read too.
    static warnedFiles warned;
    const std::string name = path.toStdString();
    const fileStamp stamp = fileStampOf(name);
    const std::size_t key = std::hash<std::string>()(kind + "\n" + std::to_string(stamp.volume) + ":" +
                                                     std::to_string(stamp.file) + ":" + name);
    return warned.firstTime(key);
}

void warnUnknownLength(const std::string &tag, const uniString::utf8 &path)
{
    if (firstWarningForFile("length", path))
        logWarning(tag + " Could not calculate file length of " + ZEV_logger::cleanLogText(path.toStdString()));
}
