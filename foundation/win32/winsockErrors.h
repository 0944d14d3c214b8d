#pragma once
// Texts of the socket library's error codes on Windows, and its start-up.
//
// The text table is plain data and builds everywhere; the start-up and
// clean-up exist in the Windows build only.

#include <cstdint>
#include <string>

// The text of a WinSock error code: the table's text, or "error code "
// followed by the code in decimal for a code the table does not hold.
std::string winsockErrorText(int32_t code);

#ifdef _WIN32
// Starts the socket library with version 2.2 for one application run.
// Throws std::runtime_error "Could not find usable Winsock DLL" when the
// start-up fails and "Could not find appropriate winsock dll version" (after
// cleaning up) when the library grants another version.
void winsockStartup();
// Ends what winsockStartup started; call it only after a successful start-up.
void winsockCleanup();
#endif
