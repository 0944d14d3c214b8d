#pragma once
// The syntax of one line of a configuration file (the program's own file and
// a streaming server's file share it):
//   - trailing CR and LF are removed, leading blanks and tabs skipped;
//   - an empty line, or one starting with "#", ";" or "[", is ignored;
//   - the key runs to the first "=" (or carriage return), the value is the
//     rest, trimmed of white space; it may hold further "=" and "#";
//   - a UTF-8 byte-order mark in front of the key is dropped;
//   - "key_N" names instance N of the key (pieces after the second are
//     ignored); keys are trimmed and lower-cased.

#include <cstdint>

#include "foundation/uniString.h"

struct configLine {
    enum class kind {
        ignored,       // blank or comment
        noSeparator,   // neither "=" nor a carriage return
        statement,     // a key and a value
    };

    kind what = kind::ignored;
    // The key as written: from its first byte (after blanks and the
    // byte-order mark) up to the separator, unchanged.
    uniString::utf8 keyAsWritten;
    // The part of the key before the first underscore, as written.
    uniString::utf8 nameAsWritten;
    // The key to look up: nameAsWritten trimmed and lower-cased.
    uniString::utf8 key;
    // True when the key has an underscore (instance is then read from it).
    bool hasInstance = false;
    // The instance number: atoi of the piece after the underscore (0 when
    // there is no such piece), 1 without an underscore. Wide enough that no
    // number written in a file wraps into range.
    std::int64_t instance = 1;
    // The value, trimmed; its case is kept.
    uniString::utf8 value;
};

// Parses one line as read from the file (NUL-terminated, line end included).
configLine parseConfigLine(const char *line);
