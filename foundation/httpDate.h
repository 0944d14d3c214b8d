#pragma once
// The HTTP date parser of the embedded web server.

#include <cstdint>

// Parses an RFC 1123 date such as "Sun, 06 Nov 1994 08:49:37 GMT" into
// seconds since the epoch (UTC, whatever the machine's time zone). The
// tokens after the day of the month are read by position: month ("Jan".."Dec",
// case-sensitive, first three characters), year, time "hh:mm:ss", zone ("UT",
// "GMT", "EDT", "PST", "EST", "CDT", "MST", "PDT", "CST", "MDT" by their first
// characters, or +hhmm / -hhmm). A fifth token prints
// "Parsing error converting Date !" and the date is still taken. A date with a
// field out of range, no known zone or a time without both colons prints
// "Invalid Date format!" and gives 0, which callers treat as no date. The
// result is 64 bits wide, so dates after January 2038 keep their value.
// Never raises; text is read only up to its NUL.
std::int64_t parseHttpDate(const char *text);
