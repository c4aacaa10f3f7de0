// Tandel/elements/AssetNodePrivate.hpp - the members of an asset node, shared
// by its accessors (elements) and its transfer logic (client).
#pragma once

#include <Tandel/elements/AssetNode.hpp>

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

#include <memory>

ATTRIX_ENUM_TYPE_NAME(Tandel::AssetNode::ServerState, "AssetNode::ServerState")

namespace Tandel
{
  class DocumentConnection;

  struct AssetNode::D
  {
    explicit D(AssetNode* node);

    // Declared in this order so that they are released in the reverse one:
    // the listeners' owner token first, the event's listeners last.
    ClientStateEvent clientStateChanged;
    Attrix::AttributeT<uint64_t> size;
    Attrix::AttributeT<uint64_t> receivedSize;
    Attrix::AttributeT<AssetNode::ServerState> serverState;
    Attrix::AttributeT<QString> originalFilename;
    Attrix::AttributeT<uint32_t> connectionId;

    std::weak_ptr<DocumentConnection> documentConnection;
    std::shared_ptr<AssetStorageItem> item;
    /// This client's connection receives or sends the asset.
    bool downloading = false;
    bool uploading = false;
    ClientState clientState = ClientState::NotInitialized;
    Progress progress{0, 0};
    QString errorMessage;
    /// This client's connection id as the handshake assigned it.
    uint32_t ownConnectionId = 0;
    /// Set when this connection starts sending the asset; cleared when the
    /// server state leaves Idle or the upload fails.
    bool uploadStarted = false;
    /// What was last raised, to suppress repeated reports.
    QString reportedError;
    ClientState reportedState = ClientState::NotInitialized;
    Progress reportedProgress{0, 0};
    bool syncEnabled = true;
    /// Listeners on events that outlive the node (connection, store item)
    /// hold this weakly; it ends with the node.
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
  };
} // namespace Tandel
