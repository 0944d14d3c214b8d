/*
 * Converts each option value type from and to text without ever reporting an error. Integer types,
 * flags and the protocol all read text through one atoi-like 32-bit conversion, then narrow or
 * reinterpret its bits. Reals skip leading white space and read only a decimal number. Writing
 * goes through toString, with the 16-bit value widened as unsigned.
 */
#include "config/optionValue.h"

#include "foundation/textUtils.h"

#include <cstdlib>
#include <string>

namespace {

// atoi as the C library does it on a 64-bit build: strtol, then the low 32
// bits. Going through an unsigned value keeps the narrowing well defined.
std::int32_t atoi32(const uniString::utf8 &text)
{
    const std::string s = text.toStdString();
    // strtoll gives 0 when no digit starts the text. Keeping only the low 32 bits then wraps
    // larger numbers, so "4294967297" gives 1.
    const long long wide = std::strtoll(s.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
}

} // namespace

bool optionValue<bool>::fromText(const uniString::utf8 &text)
{
    // Any text whose atoi is 0, such as "yes" or "", gives false.
    return atoi32(text) != 0;
}

uniString::utf8 optionValue<bool>::toText(bool value)
{
    return value ? "1" : "0";
}

std::int32_t optionValue<std::int32_t>::fromText(const uniString::utf8 &text)
{
    return atoi32(text);
}

uniString::utf8 optionValue<std::int32_t>::toText(std::int32_t value)
{
    return toString(static_cast<int>(value));
}

std::int16_t optionValue<std::int16_t>::fromText(const uniString::utf8 &text)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(atoi32(text)));
}

uniString::utf8 optionValue<std::int16_t>::toText(std::int16_t value)
{
    return toString(static_cast<int>(static_cast<std::uint16_t>(value)));
}

std::uint32_t optionValue<std::uint32_t>::fromText(const uniString::utf8 &text)
{
    return static_cast<std::uint32_t>(atoi32(text));
}

uniString::utf8 optionValue<std::uint32_t>::toText(std::uint32_t value)
{
    return toString(static_cast<unsigned>(value));
}

double optionValue<double>::fromText(const uniString::utf8 &text)
{
    const std::string s = text.toStdString();
    const std::size_t start = s.find_first_not_of(" \t\n\v\f\r");
    double number = 0.0;
    // An empty or all-white text never reaches the reader and gives 0.
    if (start != std::string::npos)
        leadingDecimal(s.substr(start), number);
    return number;
}

uniString::utf8 optionValue<double>::toText(double value)
{
    return toString(value);
}

outProtocol optionValue<outProtocol>::fromText(const uniString::utf8 &text)
{
    return static_cast<outProtocol>(atoi32(text));
}

uniString::utf8 optionValue<outProtocol>::toText(outProtocol value)
{
    return toString(static_cast<int>(value));
}
