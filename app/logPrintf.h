#pragma once
// The program's own printf: console output of the codec kits and the other
// procedural code becomes information lines of the log.
//
// The printf definition itself is in main.cpp, so that only the program
// (never a test binary) has it; this is the formatting it uses.

#include <cstdarg>

// The bound of one formatted text, terminating zero included; longer texts
// are cut.
constexpr int logPrintfBufferBytes = 1024;

// Formats into a bounded buffer and logs the text as one information
// message through the process logger. Returns the length of the whole
// formatted text (as vsnprintf counts it, also when the logged text was
// cut), or the negative vsnprintf result on a format failure.
int logPrintfV(const char *format, va_list args);
