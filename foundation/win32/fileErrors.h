#pragma once
// The errno value of a Windows file call's error code, so that a failed
// open or move reads in messages as the POSIX build's do.

#include <windows.h>

#include <cerrno>

// The errno value of code (GetLastError after a file call); otherwise for a
// code without a counterpart.
inline int errnoOfFileError(DWORD code, int otherwise = EIO)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    default:
        return otherwise;
    }
}
