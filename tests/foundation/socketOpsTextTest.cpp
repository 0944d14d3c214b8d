// Texts of the socket layer that need no socket.

#include "foundation/socketOps.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(socketOps, errorTextAndEndpointText)
{
    EXPECT_EQ(socketOps::errorText(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(socketOps::errorText(99999), "error code 99999");
    EXPECT_EQ(socketOps::errorText(-3), "error code -3");
    errno = EADDRINUSE;
    EXPECT_EQ(socketOps::lastErrorText(), "Address already in use");

    EXPECT_EQ(socketOps::endpointText({"10.0.0.1", 8000}), "10.0.0.1:8000");
    EXPECT_EQ(socketOps::endpointText({"", 80}), ":80");
}
