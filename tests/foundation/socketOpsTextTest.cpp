// Texts of the socket layer that need no socket.

#include "foundation/socketOps.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(socketOps, errorTextAndEndpointText)
{
#ifdef _WIN32
    // The socket library's own codes and its table's texts.
    EXPECT_EQ(socketOps::errorText(10061), "Connection refused.");
    socketOps::setLastErrorCode(10048);
    EXPECT_EQ(socketOps::lastErrorText(), "Address already in use.");
#else
    EXPECT_EQ(socketOps::errorText(ECONNREFUSED), "Connection refused");
    socketOps::setLastErrorCode(EADDRINUSE);
    EXPECT_EQ(socketOps::lastErrorText(), "Address already in use");
#endif
    EXPECT_EQ(socketOps::errorText(99999), "error code 99999");
    EXPECT_EQ(socketOps::errorText(-3), "error code -3");

    EXPECT_EQ(socketOps::endpointText({"10.0.0.1", 8000}), "10.0.0.1:8000");
    EXPECT_EQ(socketOps::endpointText({"", 80}), ":80");
}
