// Tandel/client/connection/ClientNodeSyncHandler.cpp
#include <Tandel/client/connection/ClientNodeSyncHandler.hpp>

#include <Tandel/client/connection/ClientConnectionAssets.hpp>
#include <Tandel/client/replica/ClientActionsSync.hpp>

#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/replica/ClientNodeSyncAction.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/MessageReader.hpp>

#include <Brisko/TransportManager.hpp>
#include <Torvik/log/Trace.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QHash>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    class ClientActionDocumentConnectionActive : public ActionT<MessageDocumentConnectionActive, ClientNodeSyncAction>
    {
    public:
      // A zero here makes processIncomingMessages call performOnHandler. The selection itself
      // belongs to no document and has to work while none is selected.
      ClientActionDocumentConnectionActive() { performOnDocument = 0; }
      void performOnHandler(ClientNodeSyncHandler& handler) override
      {
        // The queue keeps arrival order, so the document actions after this one go to the replica
        // chosen here. With wire id 7 followed by a document begin, replica 7 receives the begin;
        // if 7 is not registered, the selection becomes empty and the begin is dropped.
        handler.setCurrentDocumentConnection(m_message.wireId);
      }
    };

    class ClientActionDocumentBegin : public ActionT<MessageDocumentBegin, ClientNodeSyncAction>
    {
    public:
      void performDocumentSync(DocumentConnectionInternal& replica) override { replica.receiveDocumentBegin(); }
    };

    class ClientActionDocumentEnd : public ActionT<MessageDocumentEnd, ClientNodeSyncAction>
    {
    public:
      void performDocumentSync(DocumentConnectionInternal& replica) override { replica.receiveDocumentEnd(); }
    };

    /// 801: the server's answer to an asset set or duplicate request of the
    /// current document.
    class ClientActionAssetSetResponse : public ActionT<MessageAssetSetResponse, ClientNodeSyncAction>
    {
    public:
      void performDocumentSync(DocumentConnectionInternal& replica) override
      {
        replica.processAssetSetResponse(m_message);
      }
    };

    /// 803: the server's answer to a download request.
    class ClientActionAssetDownloadResponse : public ActionT<MessageAssetDownloadResponse, ClientNodeSyncAction>
    {
    public:
      // Asset transfers belong to the connection and not to a document, so the answer is routed to
      // the handler and does not depend on which replica is selected.
      ClientActionAssetDownloadResponse() { performOnDocument = 0; }
      void performOnHandler(ClientNodeSyncHandler& handler) override
      {
        if (auto* connection = handler.connection())
          connection->assets().processAssetDownloadResponse(m_message);
      }
    };
  } // namespace

  // A message type without an entry in the factory makes processIncomingMessages throw while
  // decoding, which stops the connection. A new node-sync message therefore needs its registration
  // here or in registerClientReplicaActions, which fills the same factory.
  void registerClientNodeSyncActions(ClientNodeSyncActionFactory& factory)
  {
    factory.addFactory<ClientActionDocumentConnectionActive>(MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
    factory.addFactory<ClientActionDocumentBegin>(MESSAGE_DOCUMENT_BEGIN);
    factory.addFactory<ClientActionDocumentEnd>(MESSAGE_DOCUMENT_END);
    factory.addFactory<ClientActionAssetSetResponse>(MESSAGE_ASSET_SET_RESPONSE);
    factory.addFactory<ClientActionAssetDownloadResponse>(MESSAGE_ASSET_DOWNLOAD_RESPONSE);
    registerClientReplicaActions(factory);
  }

  class ClientNodeSyncHandler::D
  {
  public:
    // Plain back pointer, not owned.
    ClientToServerConnectionInternal* connection = nullptr;
    ClientNodeSyncActionFactory factory;
    QHash<uint32_t, std::shared_ptr<DocumentConnectionInternal>> documentConnections;
    // A second owning reference besides the map, so removeDocumentConnection has to clear it too
    // or the replica would stay alive and selected.
    std::shared_ptr<DocumentConnectionInternal> current;
    // Wire id of `current`, and 0 while no replica is selected.
    uint32_t currentWireId = 0;
    // Bundles as they arrived, not yet decoded.
    std::deque<QByteArray> received;
    // Decoded actions in arrival order, waiting to be applied; what one pass leaves over stays
    // here for the next.
    std::deque<std::shared_ptr<ClientNodeSyncAction>> pending;
  };

  ClientNodeSyncHandler::ClientNodeSyncHandler(ClientToServerConnectionInternal* connection)
    : m_d(std::make_unique<D>())
  {
    // `connection` must not be null, since its transport is asked for just below. Without a
    // transport the handler is not registered and receives nothing from stream 2.
    m_d->connection = connection;
    registerClientNodeSyncActions(m_d->factory);
    if (auto transport = connection->transport())
      transport->setReceiver(2, this);
  }

  ClientNodeSyncHandler::~ClientNodeSyncHandler()
  {
    if (auto transport = m_d->connection ? m_d->connection->transport() : nullptr)
      if (transport->receiver(2) == this)
        transport->setReceiver(2, nullptr);
  }

  void ClientNodeSyncHandler::receiveData(int stream, const QByteArray& bytes)
  {
    // The transport's bytes are valid during this call only (a frame read
    // in parts is handed over from the read buffer, which the next frame
    // overwrites): the bundle is kept as a copy of its own.
    if (stream != 2)
      return;
    // The pointer and size constructor makes a deep copy. Copying the QByteArray itself would only
    // share its data, which may be a view of the read buffer.
    m_d->received.emplace_back(bytes.constData(), bytes.size());
    if (m_d->connection)
      m_d->connection->requestProcessing();
  }

  void ClientNodeSyncHandler::processIncomingMessages(Torvik::TimeStamp deadline)
  {
    // Decoding comes first and has no deadline: the whole buffer becomes actions before one is
    // applied, and only the second loop is limited in time.
    while (!m_d->received.empty())
    {
      const Wendrel::BundleCore bundle(m_d->received.front());
      m_d->received.pop_front();
      MessageReader reader(bundle, m_d->connection->statistics(), m_d->connection->protocolVersion());
      try
      {
        while (!reader.atEnd())
        {
          const uint32_t type = reader.readMessageType();
          std::shared_ptr<ClientNodeSyncAction> action(m_d->factory.create(type).release());
          if (!action)
            throw std::invalid_argument(std::string("ActionFactory::addActionsToList # Missing factory ") +
                                        messageTypeName(type));
          // Reading moves the reader past the message body, so an action must consume exactly its
          // own message or the next type is read from the wrong place.
          action->read(reader);
          m_d->pending.push_back(std::move(action));
        }
      }
      catch (const std::exception& error)
      {
        // A broken bundle leaves the message sequence unknown from there on, so the bundles behind
        // it are dropped and this pass applies nothing.
        m_d->received.clear();
        m_d->connection->stopAfterError(QStringLiteral("Early problem in node sync handler: %1").arg(error.what()));
        return;
      }
    }
    while (!m_d->pending.empty())
    {
      // The action leaves the queue before it runs, so one that throws is not tried again in the
      // next pass.
      auto action = std::move(m_d->pending.front());
      m_d->pending.pop_front();
      // An action not addressed to one document is counted by every replica
      // of the connection, before and after (also when it fails), in case it
      // touches one of them; the others count themselves in receiveAction.
      const bool onHandler = action->performOnDocument == 0;
      if (onHandler)
        noteChangeOfEveryReplica();
      try
      {
        // The local shared pointer below keeps the replica alive even if the action removes it
        // from this handler. Without a selected replica the action is discarded silently.
        if (onHandler)
          action->performOnHandler(*this);
        else if (auto replica = m_d->current)
          replica->receiveAction(action);
      }
      catch (const std::exception& error)
      {
        // A failing action costs only itself: it is logged and the queue goes on, unlike a
        // decoding error, which stops the connection.
        Torvik::Trace::error("ClientNodeSyncHandler::processIncomingMessages # %s", error.what());
      }
      if (onHandler)
        noteChangeOfEveryReplica();
      // Checked after the action, so each pass that reaches this loop with work applies at least
      // one, even when the deadline has already passed.
      if (Torvik::TimeStamp::currentTime().value() > deadline.value())
        break;
    }
  }

  void ClientNodeSyncHandler::noteChangeOfEveryReplica()
  {
    for (const auto& replica : m_d->documentConnections)
      replica->noteChange();
  }

  // Counts undecoded bundles as well, because they may still hold actions.
  bool ClientNodeSyncHandler::hasPendingActions() const { return !m_d->pending.empty() || !m_d->received.empty(); }

  void ClientNodeSyncHandler::addDocumentConnection(uint32_t wireId,
                                                    std::shared_ptr<DocumentConnectionInternal> replica)
  {
    // Must come before the insert, which moves the pointer away. Adding does not select the
    // replica; that takes setCurrentDocumentConnection.
    replica->setDocumentWireId(wireId);
    m_d->documentConnections.insert(wireId, std::move(replica));
  }

  void ClientNodeSyncHandler::removeDocumentConnection(uint32_t wireId)
  {
    m_d->documentConnections.remove(wireId);
    if (m_d->currentWireId == wireId)
    {
      m_d->current.reset();
      m_d->currentWireId = 0;
    }
  }

  std::shared_ptr<DocumentConnectionInternal> ClientNodeSyncHandler::findDocumentConnection(uint32_t wireId) const
  {
    // Yields a null pointer for an unknown id and does not add an entry.
    return m_d->documentConnections.value(wireId);
  }

  void ClientNodeSyncHandler::setCurrentDocumentConnection(uint32_t wireId)
  {
    m_d->current = findDocumentConnection(wireId);
    // Keeps the pair consistent: an unknown id stores 0 beside the empty pointer, not the id that
    // was asked for.
    m_d->currentWireId = m_d->current ? wireId : 0;
  }

  uint32_t ClientNodeSyncHandler::currentWireId() const { return m_d->currentWireId; }

  void ClientNodeSyncHandler::closeAllDocumentConnections()
  {
    // The replicas are copied out and the handler emptied before the first close, so a close that
    // calls back into removeDocumentConnection cannot disturb this loop. The copy also keeps them
    // alive until the loop ends.
    auto all = m_d->documentConnections.values();
    m_d->documentConnections.clear();
    m_d->current.reset();
    m_d->currentWireId = 0;
    for (const auto& replica : all)
      replica->close();
  }

  void ClientNodeSyncHandler::releaseOldLocks()
  {
    // One time for the whole loop, so the replicas judge the age of their locks against the same
    // moment.
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    for (const auto& replica : m_d->documentConnections)
      replica->releaseOldLocks(now);
  }

  ClientToServerConnectionInternal* ClientNodeSyncHandler::connection() const { return m_d->connection; }
  ClientNodeSyncActionFactory& ClientNodeSyncHandler::actionFactory() { return m_d->factory; }
} // namespace Tandel
