// Tandel/documents/ServerAttributeOperator.hpp - hooks that the data model attaches to
// one server attribute.
#pragma once

#include <memory>

namespace Tandel
{
  class ServerAttribute;
  class ServerAttributeSimple;

  /// Every hook does nothing by default.
  class ServerAttributeOperator
  {
  public:
    ServerAttributeOperator() = default;
    virtual ~ServerAttributeOperator();
    ServerAttributeOperator(const ServerAttributeOperator&) = delete;
    ServerAttributeOperator& operator=(const ServerAttributeOperator&) = delete;

    /// Called once, when the operator is attached.
    virtual void addedToAttribute(std::shared_ptr<ServerAttribute> attribute);
    /// Called by a simple attribute after it took a new value.
    virtual void valueSetSimple(ServerAttributeSimple& attribute);
  };
} // namespace Tandel
