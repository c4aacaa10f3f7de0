// Tandel/elements/AssetNode.cpp - asset elements, their server state and
// this client's state of the asset's file.
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/elements/AssetNodePrivate.hpp>

#include <Tandel/base/EngineNames.hpp>


namespace Tandel
{
  // The attributes start with the values of an asset the server has said nothing about yet: zero
  // sizes, NotInitialized, an empty file name and connection id 0. Only the server state takes a
  // name table as well, because it is stored and sent by name, not by number.
  AssetNode::D::D(AssetNode* node)
    : size(node, "size", 0),
      receivedSize(node, "received-size", 0),
      serverState(node, "server-state", AssetNode::NotInitialized, &assetNodeServerStateEnumNames()),
      originalFilename(node, "original-filename", QString()),
      connectionId(node, "connection-id", 0)
  {
  }

  AssetNode::AssetNode() : m_d(std::make_unique<D>(this))
  {
    // All five attributes share one listener that isn't told which of them changed, so
    // attributeChanged has to work from the current values. The bare `this` in the lambda holds
    // because the attributes live in m_d and end with the node.
    const auto changed = [this] { attributeChanged(); };
    m_d->size.addListener(this, changed);
    m_d->receivedSize.addListener(this, changed);
    m_d->serverState.addListener(this, changed);
    m_d->originalFilename.addListener(this, changed);
    m_d->connectionId.addListener(this, changed);
  }

  // Defaulted here and not in the header because the unique_ptr can only delete D where D is a
  // complete type.
  AssetNode::~AssetNode() = default;

  QString AssetNode::clientStateStr(int32_t state)
  {
    // The case numbers repeat the values of ClientState, so a change to that enum has to be made
    // here too: 3, for example, is WaitingForUpload. The parameter is a plain integer, so a value
    // outside 0 to 5 can arrive and takes the default branch.
    switch (state)
    {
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

  QString AssetNode::serverStateStr(int32_t state)
  {
    switch (state)
    {
    case NotInitialized:
      return QStringLiteral("Not initialized");
    case Idle:
      return QStringLiteral("Idle");
    case Receiving:
      return QStringLiteral("Receiving");
    case Ready:
      return QStringLiteral("Ready");
    default:
      return QStringLiteral("Unknown state");
    }
  }

  uint64_t AssetNode::size() const { return *m_d->size; }

  uint64_t AssetNode::receivedSize() const { return *m_d->receivedSize; }

  AssetNode::ServerState AssetNode::serverState() const { return *m_d->serverState; }

  QString AssetNode::originalFilename() const { return *m_d->originalFilename; }

  uint32_t AssetNode::uploaderConnectionId() const { return *m_d->connectionId; }

  // A name of 64 hexadecimal digits gives 32 bytes. QByteArray::fromHex skips characters that
  // aren't hexadecimal digits and reports no error, so the result is a hash only if the name is
  // one.
  QByteArray AssetNode::publicHashBin() const { return QByteArray::fromHex(name()); }

  AssetNode::ClientState AssetNode::clientState() const { return m_d->clientState; }

  const QString& AssetNode::errorMessage() const { return m_d->errorMessage; }

  std::shared_ptr<AssetStorageItem> AssetNode::item() const { return m_d->item; }

  AssetNode::Progress AssetNode::progress() const { return m_d->progress; }

  AssetNode::ClientStateEvent& AssetNode::clientStateChanged() { return m_d->clientStateChanged; }

  void AssetNode::setClientState(ClientState state, Progress progress, const QString& errorMessage)
  {
    // The fields are stored before the comparison and the event, so a listener that calls the
    // accessors already reads the new state.
    m_d->clientState = state;
    m_d->progress = progress;
    m_d->errorMessage = errorMessage;
    // The comparison is with what was last raised. Reporting Downloading with 10 of 100 bytes
    // twice raises one event, and 20 of 100 raises another. A first report of NotInitialized with
    // no progress and no message raises none, since those are the initial reported values.
    if (state == m_d->reportedState && progress == m_d->reportedProgress && errorMessage == m_d->reportedError)
      return;
    // Updated before the raise, so a listener that reports the same values again returns at the
    // comparison and doesn't recurse.
    m_d->reportedState = state;
    m_d->reportedProgress = progress;
    m_d->reportedError = errorMessage;
    m_d->clientStateChanged.raise(state, progress, errorMessage);
  }

  // Replacing the item raises no event; listeners only hear of what goes through setClientState.
  void AssetNode::setItem(std::shared_ptr<AssetStorageItem> item) { m_d->item = std::move(item); }
} // namespace Tandel
