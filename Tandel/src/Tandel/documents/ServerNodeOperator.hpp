// Tandel/documents/ServerNodeOperator.hpp - hooks that the data model attaches to one
// server node.
#pragma once

#include <memory>

namespace Tandel
{
  class ServerAttribute;
  class ServerNode;

  /// Every hook does nothing by default.
  class ServerNodeOperator
  {
  public:
    ServerNodeOperator() = default;
    virtual ~ServerNodeOperator();
    ServerNodeOperator(const ServerNodeOperator&) = delete;
    ServerNodeOperator& operator=(const ServerNodeOperator&) = delete;

    virtual void addedToNode(std::shared_ptr<ServerNode> node);
    /// An attribute was added to or replaced on the (attached) node.
    virtual void childAttributeAdded(std::shared_ptr<ServerAttribute> attribute);
    virtual void childNodeAdded(std::shared_ptr<ServerNode> child);
    virtual void childNodeRemoved(std::shared_ptr<ServerNode> child);
  };
} // namespace Tandel
