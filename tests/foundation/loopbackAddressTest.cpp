// Which peer addresses count as this machine's loopback.

#include "foundation/loopbackAddress.h"

#include <gtest/gtest.h>

#include <string>

TEST(loopbackAddress, onlyTheLoopbackRangesCount)
{
    // The address is held as a std::string, so the case built with an explicit length of 12 keeps
    // the bytes after its NUL instead of ending at it.
    const struct {
        std::string address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.1.2.3", true},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"10.0.0.1", false},
        {"192.168.1.127", false},
        {"0.0.0.0", false},
        {"::", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},  // IPv4-compatible form, not a mapped one
        {"fe80::1", false},
        {"localhost", false},
        {"", false},
        {"127.0.0.1 ", false},
        {" 127.0.0.1", false},
        {"127.1", false},
        {"127.0.0.256", false},
        {"127.0.0.1:80", false},
        {std::string("127.0.0.1\0.9", 12), false},
        {"[127.0.0.1", false},
    };
    // The quotes around the address show leading or trailing spaces in a failing case.
    for (const auto &c : cases)
        EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << "'" << c.address << "'";
}
