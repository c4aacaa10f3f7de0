// The engine asks the front-end library for the real address of a proxied
// connection through the shared C header; the library is linked here.
#include <interop/NetworkFrontend.h>

#include <gtest/gtest.h>

#include <cstring>

// A port that no proxied connection uses answers 0 and leaves the buffer
// and its size alone.
TEST(ReverseProxyRealIp, anUnregisteredPortAnswersZero)
{
  char buffer[16];
  std::memset(buffer, 'k', sizeof buffer);
  size_t size = sizeof buffer;
  EXPECT_EQ(GetReverseProxyRealIp(43210, buffer, &size), 0);
  EXPECT_EQ(size, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'k'));
}
