/*
 * Strips one pair of brackets, parses the text with inet_pton as IPv4 and then as IPv6, and judges
 * the parsed bytes, so every spelling of an address gives the same answer.
 */
#include "foundation/loopbackAddress.h"

#include "foundation/socketSystem.h"

#include <cstring>

bool isLoopbackAddress(const std::string &address)
{
    std::string text = address;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton reads a C string, so text after an embedded NUL would go unseen.
    if (text.find('\0') != std::string::npos)
        return false;
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1)
        return v4[0] == 127;
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1)
        return false;
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, loopback, sizeof v6) == 0)
        return true;
    return std::memcmp(v6, mappedPrefix, sizeof mappedPrefix) == 0 && v6[12] == 127;
}
