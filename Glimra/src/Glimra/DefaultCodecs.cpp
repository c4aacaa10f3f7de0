#include "Glimra/CodecRegistry.hpp"

namespace Glimra
{
  // The built-in codecs in content-sniffing order.
  void registerDefaultCodecs(CodecRegistry& registry)
  {
    (void)registry;
  }
}
