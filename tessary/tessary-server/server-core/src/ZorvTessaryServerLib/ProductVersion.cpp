// ZorvTessaryServerLib/ProductVersion.cpp - the version constants of the build
// (set by the library's CMakeLists.txt for this file only).
#include <ZorvTessaryServerLib/ProductVersion.hpp>

namespace TessaryServer
{
  const char* productVersion() { return ZORV_TESSARY_VERSION; }

  const char* productGitHash() { return ZORV_TESSARY_GIT_HASH; }
} // namespace TessaryServer
