// The POSIX body of getVersionString: built once from the compiled-in
// numbers (the Windows body reads the executable's version resource).

#include "config/config.h"

#include <string>

uniString::utf8 getVersionString()
{
    static const uniString::utf8 version = [] {
        const int parts[4] = {2, 0, 0, 54};
        std::string text;
        for (int i = 0; i < 4; ++i)
            text += (i ? "." : "") + std::to_string(parts[i]);
        return uniString::utf8(text);
    }();
    return version;
}
