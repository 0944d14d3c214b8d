#pragma once
// The function name that a failure text begins with: the bare name in the
// POSIX build, the name qualified with its class in the Windows build
// ("writeTHROW" there reads "buffer<char,class nullLock>::writeTHROW"), so a
// reader of either build's log finds the texts its own documentation gives.

inline const char *failureFunctionName(const char *bare, const char *qualified)
{
#ifdef _WIN32
    (void)bare;
    return qualified;
#else
    (void)qualified;
    return bare;
#endif
}
