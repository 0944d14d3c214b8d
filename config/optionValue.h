#pragma once
// Value types of the configuration options and their conversions from and to
// text.
//
// Conversions never report an error: integers and flags are read like atoi
// (leading white space, one sign, digits up to the first other character, 0
// when there are none), reals like atof in the POSIX locale but in decimal
// only. Flags are written "1" or "0", reals with at most 6 significant
// digits ("%g").

#include <cstdint>

#include "foundation/uniString.h"

// The protocol of an endpoint. The store keeps any number in it, without a
// range check.
enum class outProtocol : std::int32_t {
    ranzel1 = 1,
    zarnoph20 = 2,
    zarnoph21 = 3,
};

// Where an option belongs: only global options are listed and changed by key
// through the admin interface.
enum class optionSection : std::int32_t {
    global = 0,
    endpoint = 1,
    source = 2,
};

// fromText/toText for each value type an option can have.
template <class T>
struct optionValue;

template <>
struct optionValue<bool> {
    // True when atoi of the text is not 0: "1" and "-1" are true, "true" is false.
    static bool fromText(const uniString::utf8 &text);
    static uniString::utf8 toText(bool value);
};

template <>
struct optionValue<std::int32_t> {
    // atoi; values beyond the 32-bit range wrap, nothing is reported.
    static std::int32_t fromText(const uniString::utf8 &text);
    static uniString::utf8 toText(std::int32_t value);
};

template <>
struct optionValue<std::int16_t> {
    // atoi reduced to its low 16 bits read as a signed value: "40000" and
    // "-25536" both are -25536. Written back as the unsigned port, 0-65535
    // ("40000").
    static std::int16_t fromText(const uniString::utf8 &text);
    static uniString::utf8 toText(std::int16_t value);
};

template <>
struct optionValue<std::uint32_t> {
    // atoi with its 32 bits read as unsigned: "-1" is 4294967295.
    static std::uint32_t fromText(const uniString::utf8 &text);
    static uniString::utf8 toText(std::uint32_t value);
};

template <>
struct optionValue<double> {
    // Like atof, but only a decimal number is read (leadingDecimal in
    // foundation/textUtils.h): a text that begins with no decimal number
    // ("0x10", "inf", "nan") gives 0.
    static double fromText(const uniString::utf8 &text);
    // At most 6 significant digits: 0.123456789 gives "0.123457".
    static uniString::utf8 toText(double value);
};

template <>
struct optionValue<outProtocol> {
    static outProtocol fromText(const uniString::utf8 &text);
    static uniString::utf8 toText(outProtocol value);
};

template <>
struct optionValue<uniString::utf8> {
    // Stored and listed byte for byte.
    static uniString::utf8 fromText(const uniString::utf8 &text) { return text; }
    static uniString::utf8 toText(const uniString::utf8 &value) { return value; }
};
