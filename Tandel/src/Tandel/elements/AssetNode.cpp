// Tandel/elements/AssetNode.cpp - asset elements and their server state.
#include <Tandel/elements/AssetNode.hpp>

#include <Tandel/base/EngineNames.hpp>

#include <Attrix/AttributeEnumT.hpp>

ATTRIX_ENUM_TYPE_NAME(Tandel::AssetNode::ServerState, "AssetNode::ServerState")

namespace Tandel
{
  struct AssetNode::D
  {
    explicit D(AssetNode* node)
      : serverState(node, "server-state", AssetNode::NotInitialized, &assetNodeServerStateEnumNames())
    {
    }

    Attrix::AttributeT<AssetNode::ServerState> serverState;
  };

  AssetNode::AssetNode() : m_d(std::make_unique<D>(this)) {}

  AssetNode::~AssetNode() = default;
} // namespace Tandel
