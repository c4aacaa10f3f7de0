// Attrix/Serializer.hpp - element tags derived from run-time type names.
#pragma once

#include <typeinfo>

class QString;

namespace Attrix
{
  class Serializer
  {
  public:
    /// The bare class name of the type: template arguments, spaces and
    /// namespaces removed; "value" when no valid tag is left. The result
    /// follows the platform's spelling of the type, so stored data uses the
    /// fixed tags of AttributeTraits instead.
    static QString tagName(const std::type_info& type);
  };
}
