// Tandel/elements/AssetNode.hpp - the element type "asset_node".
#pragma once

#include <Tandel/elements/Element.hpp>

#include <memory>

namespace Tandel
{
  /// The element of one asset in a client document. Its "server-state"
  /// attribute is stored and sent under the names "not-initialized", "idle",
  /// "receiving" and "ready".
  class AssetNode : public Element
  {
  public:
    enum ServerState : int
    {
      NotInitialized = 0,
      Idle = 1,
      Receiving = 2,
      Ready = 3,
    };

    AssetNode();
    ~AssetNode() override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Tandel
