/*
 * Stores the archive's option bits and defaults to no XML document.
 */
#include <Attrix/Archive.hpp>

namespace Attrix
{
  Archive::Archive(SerializationOptions options) : options_(options) {}

  Archive::~Archive() = default;

  DOMDocument* Archive::xml() { return nullptr; }
}
