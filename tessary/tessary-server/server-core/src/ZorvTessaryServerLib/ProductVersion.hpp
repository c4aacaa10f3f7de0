// ZorvTessaryServerLib/ProductVersion.hpp - the product version and the commit
// of this build, shared by the core, its settings texts and the server object.
#pragma once

namespace TessaryServer
{
  /// Three dot-separated numbers ("26.09.5").
  const char* productVersion();
  /// The short commit hash of the build: seven lower-case hexadecimal digits.
  const char* productGitHash();
} // namespace TessaryServer
