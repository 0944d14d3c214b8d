#pragma once
// The values a configuration option takes (the `values` column of
// config/optionList.h) and the one check of a value text against them, which
// the configuration file loader and the live option change share: a value
// the check refuses is never stored.
//
// Numbers are written in decimal as a whole: anything else ('12abc', '1.5'
// for a whole number, '', a hexadecimal '0x10', 'inf', 'nan') is refused. A
// number that is not whole may have a fraction and a decimal exponent
// ('-6.5', '1e-05'; wholeDecimal in foundation/textUtils.h). Flags take 0
// or 1. Numbers, paths and text of any other kind are refused with white
// space at either end: the file reader trims every value, so it would drop
// it (a password would change at the next start, a folder "\trg" would
// become "rg").
//
// A path rule also says what the program does with the path (a file it
// reads, a folder it writes into, the log file): config/settingChecks.h
// checks that use on the file system, beside this check of the text.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/uniString.h"

struct optionRule {
    enum class kind {
        text,        // any text
        namePart,    // text that becomes part of a file name: no folder in it
        path,        // a file or folder name
        readFile,    // a path: a file the program reads
        writeFolder, // a path: a folder the program writes files into
        logFile,     // a path: the log file, appended to
        integer,     // a whole number from low to high (or 0, with zeroForOff)
        real,        // a decimal number from low to high
        encoder,     // an encoder type: mp3, mpeg, aac or aacp
    };
    kind what;
    double low;
    double high;
    // An integer option that 0 switches off (a port), beside low to high.
    bool zeroForOff;
};

constexpr optionRule anyText() { return {optionRule::kind::text, 0, 0, false}; }
constexpr optionRule fileNamePart() { return {optionRule::kind::namePart, 0, 0, false}; }
constexpr optionRule pathText() { return {optionRule::kind::path, 0, 0, false}; }
constexpr optionRule readFilePath() { return {optionRule::kind::readFile, 0, 0, false}; }
constexpr optionRule writeFolderPath() { return {optionRule::kind::writeFolder, 0, 0, false}; }
constexpr optionRule logFilePath() { return {optionRule::kind::logFile, 0, 0, false}; }
constexpr optionRule flagValue() { return {optionRule::kind::integer, 0, 1, false}; }
constexpr optionRule intIn(double low, double high) { return {optionRule::kind::integer, low, high, false}; }
constexpr optionRule offOrIn(double low, double high) { return {optionRule::kind::integer, low, high, true}; }
constexpr optionRule realIn(double low, double high) { return {optionRule::kind::real, low, high, false}; }
constexpr optionRule encoderName() { return {optionRule::kind::encoder, 0, 0, false}; }

// Checks a value text against a rule. Empty when the value is taken; the
// value is then what is to be stored. Otherwise the values
// the option takes, as a phrase that follows the key: "takes a whole number
// from 1 to 3".
std::string checkOptionValue(const optionRule &rule, uniString::utf8 &value);

// The known key nearest to a mistyped one (at most two letters added,
// dropped, changed or swapped with their neighbour, and fewer than half of
// the typed key's letters), or empty text when none is that near; of two as
// near, the first in the list.
uniString::utf8 nearestKey(const uniString::utf8 &typed, const std::vector<uniString::utf8> &keys);
