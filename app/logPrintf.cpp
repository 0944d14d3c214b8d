/*
 * Formats printf-style text into a fixed stack buffer and logs it as one information message.
 */
#include "app/logPrintf.h"

#include "foundation/logger.h"

#include <cstdio>
#include <string>

int logPrintfV(const char *format, va_list args)
{
    char buffer[logPrintfBufferBytes];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    // On a format failure nothing is logged.
    if (length < 0)
        return length;
    logMessage(ZEV_logger::infoMsg(std::string(buffer)));
    return length;
}
