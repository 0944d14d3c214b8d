// The socket library's start-ups of the Windows build, and the Windows body
// of socketOps::errorText.

#include "foundation/win32/winsockErrors.h"

#include "foundation/socketOps.h"

#include <stdexcept>

#include <winsock2.h>

namespace {

// Starts the socket library (version 1.1) before the program entry, so that
// sockets work from the first line of the program; ends it at exit. A failed
// start is ignored: later socket calls then fail with their own codes.
class winsockLibrary {
public:
    winsockLibrary() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(1, 1), &data);
    }
    ~winsockLibrary() { ::WSACleanup(); }
    winsockLibrary(const winsockLibrary &) = delete;
    winsockLibrary &operator=(const winsockLibrary &) = delete;
};

const winsockLibrary library;

} // namespace

void winsockStartup() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("Could not find usable Winsock DLL");
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        ::WSACleanup();
        throw std::runtime_error("Could not find appropriate winsock dll version");
    }
}

void winsockCleanup() { ::WSACleanup(); }

namespace socketOps {

int lastErrorCode() { return ::WSAGetLastError(); }

std::string errorText(int code) { return winsockErrorText(code); }

std::string lastErrorText() { return errorText(lastErrorCode()); }

} // namespace socketOps
