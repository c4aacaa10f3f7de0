// ReverseProxyLinkTest.cpp - the server program loads the network front end,
// so that the engine's and the transport's weak references to the reverse
// proxy's queries resolve to the library's exports instead of null.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
  // Standard error of the server program's help run with the dynamic
  // linker's binding trace.
  std::string bindingTrace()
  {
    const std::string command = std::string("LD_BIND_NOW=1 LD_DEBUG=bindings VOR_DISABLE_CRASH_REPORTER=1 '") +
                                ZORV_TESSARY_SERVER_PATH + "' --help 2>&1 >/dev/null";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
      return output;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      output.append(buffer, n);
    ::pclose(pipe);
    return output;
  }

  // True when a line binds `symbol` from `from` to the front-end library.
  bool bound(const std::string& trace, const std::string& from, const std::string& symbol)
  {
    size_t start = 0;
    while (start < trace.size())
    {
      size_t end = trace.find('\n', start);
      if (end == std::string::npos)
        end = trace.size();
      const std::string line = trace.substr(start, end - start);
      if (line.find("binding file ") != std::string::npos && line.find(from) != std::string::npos &&
          line.find(" to ") != std::string::npos && line.find("libzorv-network-frontend.so") != std::string::npos &&
          line.find("`" + symbol + "'") != std::string::npos)
        return true;
      start = end + 1;
    }
    return false;
  }
}

TEST(ReverseProxyLink, queriesResolveInsideTheServerProgram)
{
  const std::string trace = bindingTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_TRUE(bound(trace, "libTandel.so", "GetReverseProxyRealIp"));
  EXPECT_TRUE(bound(trace, "libBrisko.so", "GetReverseProxyOverlappedInfo"));
}
