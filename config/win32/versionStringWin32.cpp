// The Windows body of getVersionString: the product version of the
// executable's version resource, read at the first call; a program without
// one gives the empty text, and every call tries to read it again.

#include "config/config.h"

#include "foundation/win32/wideText.h"

#include <mutex>

uniString::utf8 getVersionString()
{
    static std::mutex lock;
    static uniString::utf8 version;
    const std::lock_guard<std::mutex> held(lock);
    if (version.empty())
        version = uniString::utf8(readVersionResourceText());
    return version;
}
