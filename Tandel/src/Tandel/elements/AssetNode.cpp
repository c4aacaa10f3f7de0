// Tandel/elements/AssetNode.cpp - asset elements, their server state and
// this client's state of the asset's file.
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

    // Declared in this order so that they are released in the reverse one:
    // texts first, the event's listeners last.
    ClientStateEvent clientStateChanged;
    Attrix::AttributeT<AssetNode::ServerState> serverState;
    std::shared_ptr<AssetStorageItem> item;
    ClientState clientState = ClientState::NotInitialized;
    Progress progress {0, 0};
    QString errorMessage;
    /// The error text of the last raised event.
    QString reportedError;
    ClientState reportedState = ClientState::NotInitialized;
    Progress reportedProgress {0, 0};
  };

  AssetNode::AssetNode() : m_d(std::make_unique<D>(this)) {}

  AssetNode::~AssetNode() = default;

  QString AssetNode::clientStateStr(int32_t state)
  {
    switch (state) {
    case 0:
      return QStringLiteral("Not initialized");
    case 1:
      return QStringLiteral("Downloading");
    case 2:
      return QStringLiteral("Uploading");
    case 3:
      return QStringLiteral("Waiting for other client to upload the file");
    case 4:
      return QStringLiteral("Ready");
    case 5:
      return QStringLiteral("Error");
    default:
      return QStringLiteral("Unknown state");
    }
  }

  AssetNode::ClientState AssetNode::clientState() const
  {
    return m_d->clientState;
  }

  const QString& AssetNode::errorMessage() const
  {
    return m_d->errorMessage;
  }

  std::shared_ptr<AssetStorageItem> AssetNode::item() const
  {
    return m_d->item;
  }

  AssetNode::Progress AssetNode::progress() const
  {
    return m_d->progress;
  }

  AssetNode::ClientStateEvent& AssetNode::clientStateChanged()
  {
    return m_d->clientStateChanged;
  }

  void AssetNode::setClientState(ClientState state, Progress progress, const QString& errorMessage)
  {
    m_d->clientState = state;
    m_d->progress = progress;
    m_d->errorMessage = errorMessage;
    if (state == m_d->reportedState && progress == m_d->reportedProgress && errorMessage == m_d->reportedError)
      return;
    m_d->reportedState = state;
    m_d->reportedProgress = progress;
    m_d->reportedError = errorMessage;
    m_d->clientStateChanged.raise(state, progress, errorMessage);
  }

  void AssetNode::setItem(std::shared_ptr<AssetStorageItem> item)
  {
    m_d->item = std::move(item);
  }
} // namespace Tandel
