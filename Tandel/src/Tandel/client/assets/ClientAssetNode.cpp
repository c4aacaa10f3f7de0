// Tandel/client/assets/ClientAssetNode.cpp - the transfer logic of an asset node on a
// client: it follows the server's attributes, the client's own copy of the
// asset and the transfers of its connection, starts downloads and uploads,
// and derives the client state that the data model shows.
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/elements/AssetNodePrivate.hpp>

#include <Tandel/assets/AssetReader.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Async/Future.hpp>

namespace Tandel
{
  namespace
  {
    // Minus the size in millions of bytes, so smaller assets get the higher value: 200,000 bytes
    // give -0.2 and 5,000,000 give -5.
    float downloadPriority(uint64_t size) { return -static_cast<float>(static_cast<double>(size) / 1000000.0); }

    /// Whether another connection of the same manager to the same server has
    /// this document open with a node of the asset that uploads it or that
    /// the server already has.
    bool otherConnectionUploads(const ClientToServerConnection& own, const DocumentConnection& document,
                                const QByteArray& publicHash)
    {
      auto manager = own.connectionManager();
      auto info = document.documentInfo();
      if (!manager || !info)
        return false;
      // Servers are compared by the id they reported, not by address, so two addresses that lead
      // to one server still match.
      const QString serverId = manager->lastReportedServerId(own.serverUrl());
      for (const auto& other : manager->connections())
      {
        if (!other || other.get() == &own)
          continue;
        if (manager->lastReportedServerId(other->serverUrl()) != serverId)
          continue;
        auto documents = other->documents();
        if (!documents)
          continue;
        auto otherInfo = documents->findDocumentInfoById(info->documentId());
        if (!otherInfo)
          continue;
        auto otherDocument = otherInfo->documentConnection();
        if (!otherDocument)
          continue;
        AssetNode* node = otherDocument->assetNode(publicHash);
        if (node &&
            (node->clientState() == AssetNode::ClientState::Uploading || node->serverState() == AssetNode::Ready))
          return true;
      }
      return false;
    }
  } // namespace

  // Reads the current transfer state, attaches the listeners, announces the node and then handles
  // attributes that are already there. The listeners are tied to lifeToken and held weakly, so
  // they end with the node although they capture this.
  void AssetNode::initialize(DocumentConnection& connection)
  {
    auto client = connection.connection();
    const QByteArray hash = publicHashBin();
    if (client)
      m_d->ownConnectionId = client->connectionId();
    m_d->documentConnection = connection.weak_from_this();
    if (client)
    {
      m_d->downloading = client->isDownloading(hash);
      m_d->uploading = client->isUploading(hash);
      if (auto manager = client->connectionManager())
        m_d->syncEnabled = manager->syncAssetData();
    }

    auto executor = connection.mainThreadExecutor();
    std::weak_ptr<void> token = m_d->lifeToken;
    if (client && executor)
    {
      client->onDownload.addListener(token, executor.get(), [this, hash](QByteArray id, bool active) {
        // The signal reports every asset of the connection, so other ids are filtered out. Before
        // the server state is known only the flag is kept; no client state is derived yet.
        if (id != hash)
          return;
        m_d->downloading = active;
        if (*m_d->serverState != NotInitialized)
          updateClientState();
      });
      client->onUpload.addListener(token, executor.get(), [this, hash](QByteArray id, bool active) {
        if (id != hash)
          return;
        m_d->uploading = active;
        // Outlasts the uploading flag: it stays set after the transfer ends, until the server
        // state leaves Idle, so that check() does not ask for the same upload again in between.
        if (active)
          m_d->uploadStarted = true;
        if (*m_d->serverState != NotInitialized)
          updateClientState();
      });
    }
    if (executor)
    {
      ClientToServerConnection::onAnyDownload.addListener(token, executor.get(), [this, hash](QByteArray id, bool) {
        if (id == hash && *m_d->serverState != NotInitialized)
          updateClientState();
      });
    }
    connection.assetNodeInitialized.raise(this);
    // Attributes that arrived before the connection was known.
    if (*m_d->serverState != NotInitialized)
      attributeChanged();
  }

  void AssetNode::attributeChanged()
  {
    if (*m_d->serverState == NotInitialized)
      return;
    if (m_d->uploadStarted && *m_d->serverState != Idle)
      m_d->uploadStarted = false;
    // The item is looked up once and then kept; later attribute changes only need a new check.
    if (m_d->item)
    {
      check();
      return;
    }
    auto document = m_d->documentConnection.lock();
    auto client = document ? document->connection() : nullptr;
    auto manager = client ? client->connectionManager() : nullptr;
    auto storage = manager ? manager->assetStorage() : nullptr;
    if (!storage)
      return;
    try
    {
      // After a failure the item stays empty, so the next attribute change tries again.
      m_d->item = storage->createOrFindItem(QByteArray(), publicHashBin(), *m_d->size, *m_d->originalFilename);
    }
    catch (const std::exception& error)
    {
      m_d->errorMessage = QString::fromUtf8(error.what());
      setClientState(ClientState::Error);
      return;
    }
    if (auto executor = document->mainThreadExecutor())
    {
      std::weak_ptr<void> token = m_d->lifeToken;
      // The local copy changes without any attribute of the server changing, so its progress has
      // to trigger check() as well.
      m_d->item->onChanged.addListener(token, executor.get(), [this] { check(); });
    }
    check();
  }

  // Decides whether a transfer is due and otherwise derives the client state. Nothing happens
  // while syncing is off or the item is not known.
  void AssetNode::check()
  {
    if (!m_d->syncEnabled || !m_d->item)
      return;
    // Each check judges afresh: an error left from an earlier attempt would otherwise keep the
    // state at Error.
    m_d->errorMessage.clear();
    const auto& item = m_d->item;
    const bool writerRunning = !item->writer.expired();
    const QByteArray hash = publicHashBin();

    // Needed when the server has the asset and the local copy is short, with nobody filling it:
    // neither a writer nor a download on any connection. An empty asset never gets here, as 0 < 0
    // is false.
    if (!m_d->downloading && *m_d->serverState == Ready && !writerRunning && item->receivedSize.load() < item->size &&
        !ClientToServerConnection::isAnyDownloading(hash))
    {
      if (auto document = m_d->documentConnection.lock())
      {
        if (auto client = document->connection())
        {
          auto executor = document->mainThreadExecutor();
          std::weak_ptr<void> token = m_d->lifeToken;
          // Resumes behind what is already there: with 300 of 1000 bytes received, the request
          // starts at 300.
          auto future = client->downloadAsset(hash, item->receivedSize.load(), downloadPriority(item->size));
          if (executor)
            std::move(future).via(executor.get()).thenError([this, token](const Async::ExceptionWrapper& error) {
              // The error may arrive after the node is gone, so the token is tested before any
              // member is touched.
              if (token.expired())
                return;
              m_d->errorMessage = QString::fromStdString(error.what());
              updateClientState();
            });
        }
        return;
      }
    }

    // Only a complete and verified local copy is offered, and only while the server is Idle and
    // still lacks bytes.
    if (!m_d->uploading && !m_d->uploadStarted && *m_d->serverState == Idle && *m_d->receivedSize < *m_d->size &&
        item->verified.load() && item->receivedSize.load() == item->size)
    {
      auto document = m_d->documentConnection.lock();
      auto client = document ? document->connection() : nullptr;
      if (!client || otherConnectionUploads(*client, *document, hash))
      {
        updateClientState();
        return;
      }
      auto reader = client->internal() ? client->internal()->assetReader() : nullptr;
      if (!reader)
      {
        updateClientState();
        return;
      }
      // Starts at the bytes the server already has. The offset puts uploads far below usual
      // downloads: 5,000,000 bytes give -1000005 here against -5 for a download.
      auto future = reader->addRequest(item, *m_d->receivedSize, downloadPriority(item->size) - 1000000.0f);
      if (auto executor = document->mainThreadExecutor())
      {
        std::weak_ptr<void> token = m_d->lifeToken;
        std::move(future).via(executor.get()).thenError([this, token](const Async::ExceptionWrapper& error) {
          if (token.expired())
            return;
          // Cleared so that a later check may ask for the upload again.
          m_d->uploadStarted = false;
          m_d->errorMessage = QString::fromStdString(error.what());
          updateClientState();
        });
      }
      return;
    }
    updateClientState();
  }

  void AssetNode::updateClientState()
  {
    const auto serverState = *m_d->serverState;
    const auto& item = m_d->item;
    if (m_d->downloading)
    {
      m_d->errorMessage.clear();
      setClientState(ClientState::Downloading);
    }
    else if (!m_d->errorMessage.isEmpty())
    {
      // The message holds the state at Error until check() or a download clears it, even if the
      // other conditions have changed by then.
      setClientState(ClientState::Error);
    }
    else if (m_d->uploading || m_d->uploadStarted)
    {
      setClientState(ClientState::Uploading);
    }
    else if (serverState == Receiving && *m_d->connectionId != 0 && *m_d->connectionId == m_d->ownConnectionId)
    {
      setClientState(ClientState::Uploading);
    }
    else if (!item)
    {
      setClientState(ClientState::NotInitialized);
    }
    else if (serverState == Receiving)
    {
      setClientState(ClientState::WaitingForUpload);
    }
    else if (item->verified.load() && item->receivedSize.load() == item->size)
    {
      setClientState(ClientState::Ready);
    }
    else if (serverState == Idle)
    {
      // The server has nothing and there is no complete, verified copy here to send.
      m_d->errorMessage = QStringLiteral("Missing asset");
      setClientState(ClientState::Error);
    }
    else
    {
      m_d->errorMessage = QStringLiteral("Internal error");
      setClientState(ClientState::Error);
    }
  }

  // Shows the side that is behind. In a download with 300 bytes here and 1000 on the server it
  // gives 300 of 1000; in an upload with 1000 here and 400 there, 400 of 1000. Without an item it
  // stays at 0.
  void AssetNode::setClientState(ClientState state)
  {
    Progress progress{0, *m_d->size};
    if (m_d->item && *m_d->size != 0)
    {
      const uint64_t local = m_d->item->receivedSize.load();
      if (local < *m_d->receivedSize)
        progress = {local, m_d->item->size};
      else
        progress = {*m_d->receivedSize, *m_d->size};
    }
    setClientState(state, progress, m_d->errorMessage);
  }
} // namespace Tandel
