// ServerNodeSyncHandler.cpp - reading and routing a client's node-sync
// bundles, and the client's table of document connections.
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <QtCore/QSet>
#include <QtCore/QString>

#include <Tandel/base/MemTracker.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/DocumentMap.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerDocumentConnectionPrivate.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>

#include <Brisko/TransportManager.hpp>

#include <Torvik/log/RepeatedMessageThrottle.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/Prefetch.hpp>

#include <Wendrel/BundleCore.hpp>

#include <stdexcept>
#include <vector>

namespace Tandel
{
  // State of one handler. The order of the members matters: `writer` is constructed on `bundle`,
  // so `bundle` has to be declared before it.
  class ServerNodeSyncHandler::D
  {
  public:
    explicit D(ClientConnection* connection_)
      : connection(connection_),
        writer(bundle, ClientAccess::statistics(connection_), ClientAccess::protocolVersion(connection_))
    {
    }

    ClientConnection* connection;
    /// Ties the handler's listener on the connection to the handler's life.
    std::shared_ptr<int> listenerOwner = std::make_shared<int>(0);
    Wendrel::BundleCore bundle;
    MessageWriter writer;
    // The owning table. A document is given only a raw pointer to its connection, so an entry must
    // be taken off its document before it goes.
    DocumentConnections documentConnections;
    // Target of the client's document actions; null means that they are dropped. It shares
    // ownership with the table, so removing a connection has to clear it as well.
    std::shared_ptr<ServerDocumentConnection> activeDocumentConnection;
    // Starts at 0, so the first nonzero wire id is announced before anything else is compared with
    // it.
    uint32_t announcedWireId = 0;
    /// Assets whose data the client announced or was asked for.
    QSet<QByteArray> permittedUploads;
    MemTracker tracker{"ServerNodeSyncHandler"};
    /// A client names wire ids as it likes: the first few unknown ones are
    /// logged in full, then one summary line per 10,000.
    Torvik::Trace::RepeatedMessageThrottle unknownWireIdWarnings{UnknownWireIdsLogged, UnknownWireIdsPerSummary};
    static constexpr unsigned UnknownWireIdsLogged = 5;
    static constexpr unsigned UnknownWireIdsPerSummary = 10000;
  };

  // The transport gets a plain pointer to this handler, which is why the destructor has to unbind
  // it. The version listener captures the raw `d` and is tied to `listenerOwner`, a member of D,
  // so it expires together with the object it writes to.
  ServerNodeSyncHandler::ServerNodeSyncHandler(ClientConnection& connection) : m_d(std::make_unique<D>(&connection))
  {
    if (connection.transport())
      connection.transport()->setReceiver(NodeSyncStream, this);
    D* d = m_d.get();
    connection.protocolVersionChanged.addListener(std::weak_ptr<void>(m_d->listenerOwner),
                                                  [d](uint32_t version) { d->writer.setProtocolVersion(version); });
  }

  ServerNodeSyncHandler::~ServerNodeSyncHandler()
  {
    // Only this handler's own binding goes; the connection may have bound
    // another receiver meanwhile.
    if (m_d->connection && m_d->connection->transport() &&
        m_d->connection->transport()->receiver(NodeSyncStream) == this)
      m_d->connection->transport()->setReceiver(NodeSyncStream, nullptr);
  }

  void ServerNodeSyncHandler::receiveData(int stream, const QByteArray& data)
  {
    if (stream != NodeSyncStream)
      throw std::invalid_argument("ServerNodeSyncHandler::receiveData # Wrong stream index");
    SlicedReceiver::receiveData(stream, data);
  }

  // Reads and performs in turn, so an action sees the effect of those before it: one that selects
  // a document connection decides where the following ones go. The result is the offset at which
  // the next slice starts, or the full size when the bundle is finished.
  qsizetype ServerNodeSyncHandler::receiveSlice(int stream, const QByteArray& data, qsizetype offset,
                                                const Budget& budget)
  {
    if (stream != NodeSyncStream)
      throw std::invalid_argument("ServerNodeSyncHandler::receiveData # Wrong stream index");
    // The handler may lose its last owner while an action runs (the client
    // connection closes): it stays alive until the slice is done.
    std::shared_ptr<ServerNodeSyncHandler> keepAlive;
    // shared_from_this throws std::bad_weak_ptr when no shared pointer owns the handler. There is
    // then no ownership to prolong, and the slice runs without it.
    try
    {
      keepAlive = shared_from_this();
    }
    catch (const std::bad_weak_ptr&)
    {
    }
    // Reader positions count from `offset`, not from the start of `data`. With an offset of 100
    // and 40 bytes read here, the budget return below gives 140, and the next slice begins there.
    const Wendrel::BundleCore bundle(tail(data, offset));
    MessageReader reader(bundle, ClientAccess::statistics(m_d->connection), m_d->writer.protocolVersion());
    const ServerNodeSyncActionFactory& factory = ServerNodeSyncActionFactory::instance();
    bool performed = false;
    while (!reader.atEnd())
    {
      std::shared_ptr<ServerNodeSyncAction> action;
      // A failure to read is fatal for the bundle: the reader's position can no longer be relied
      // on to be the start of a message. The client connection is stopped and the rest of the data
      // is given up.
      try
      {
        action = factory.readAction(reader);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ServerNodeSyncHandler::receiveData # Caught exception %s", e.what());
        ClientAccess::stopAfterError(
          m_d->connection, QStringLiteral("Error in server node sync handler: %1").arg(QString::fromUtf8(e.what())));
        break;
      }
      // Set once an action has been read, even if performing it fails or no document connection is
      // there to take it.
      performed = true;
      // A failure to perform is different from one to read: the message has been consumed whole,
      // so the loop can log the error and go on with the next.
      try
      {
        // With no active document connection the action is dropped without a log line here;
        // `findDocumentSyncHandler` has its own log for unknown wire ids. Every target value other
        // than the document connection goes to the handler.
        if (action->target() == ServerNodeSyncAction::TargetDocumentConnection)
        {
          // Held for the call: the action may remove its own document connection.
          if (const std::shared_ptr<ServerDocumentConnection> target = m_d->activeDocumentConnection)
            target->receiveAction(action);
        }
        else
        {
          action->performOnHandler(*this);
        }
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ServerNodeSyncHandler::receiveData # Caught exception %s with action %s", e.what(),
                             action->className().constData());
      }
      // Checked after the action, so even a slice with an exhausted budget gets past one message
      // and the bundle always moves on. When nothing is left, the normal return reports the end.
      if (budget.exhausted() && !reader.atEnd())
        return offset + qsizetype(reader.pos());
    }
    // Only the first slice can report this, because a later one starts behind actions already
    // performed. It covers an empty bundle and also one whose first message cannot be read.
    if (!performed && offset == 0)
      Torvik::Trace::error("ServerNodeSyncHandler::receiveData # %u # No actions from %d bytes",
                           ClientAccess::connectionId(m_d->connection), int(data.size()));
    // Also returned after a read error, so the unread remainder counts as handled and is not
    // offered again.
    return data.size();
  }

  // Asking again for a wire id in use gives the same connection back, provided that document and
  // view-only flag agree. An existing connection is returned even when the document map no longer
  // has the wire id; only a new one needs the document.
  std::shared_ptr<ServerDocumentConnection> ServerNodeSyncHandler::addDocumentConnection(uint32_t wireId, bool viewOnly)
  {
    std::shared_ptr<ServerDocument> document =
      m_d->connection ? m_d->connection->documents().document(wireId) : nullptr;
    auto existing = m_d->documentConnections.constFind(wireId);
    if (existing != m_d->documentConnections.constEnd())
    {
      // One wire id names one document: a second document under a wire id in
      // use would receive the first one's actions.
      if (document && document != existing.value()->document())
        throw std::invalid_argument(
          QStringLiteral("ERROR: Wire id %1 is already used by another document").arg(wireId).toStdString());
      // The flag is fixed when the connection is created, so a client that wants the other mode
      // has to remove the connection first.
      if (existing.value()->isViewOnly() != viewOnly)
        throw std::runtime_error("Can't have both view-only and edit connection to the same document");
      return existing.value();
    }
    if (!document)
      throw std::invalid_argument(QStringLiteral("ERROR: No document with wire id %1").arg(wireId).toStdString());
    std::shared_ptr<ServerDocumentConnection> connection =
      ServerDocumentConnection::create(this, m_d->connection, document, wireId, viewOnly);
    // The table takes ownership before the document receives its raw pointer.
    m_d->documentConnections.insert(wireId, connection);
    document->addConnection(connection.get());
    return connection;
  }

  void ServerNodeSyncHandler::removeDocumentConnection(uint32_t wireId)
  {
    auto it = m_d->documentConnections.find(wireId);
    if (it != m_d->documentConnections.end())
    {
      // Keeps the connection alive past the removal of its table entry, since the comparison with
      // the active one below still needs it.
      const std::shared_ptr<ServerDocumentConnection> connection = it.value();
      connection->finish();
      connection->document()->removeConnection(connection.get());
      m_d->documentConnections.erase(it);
      // Only the active connection's own removal clears the target; removing another document
      // leaves the client's selection as it is.
      if (m_d->activeDocumentConnection == connection)
        m_d->activeDocumentConnection.reset();
    }
    if (m_d->connection)
      m_d->connection->documents().remove(wireId);
  }

  void ServerNodeSyncHandler::finishDocumentConnections()
  {
    // A finish may change the table (a document may drop a connection).
    const DocumentConnections connections = m_d->documentConnections;
    for (const auto& connection : connections)
      connection->finish();
  }

  // Selects the target for every following document action until the next call. No connection is
  // created here; that is left to `addDocumentConnection`.
  void ServerNodeSyncHandler::findDocumentSyncHandler(uint32_t wireId)
  {
    auto it = m_d->documentConnections.constFind(wireId);
    if (it != m_d->documentConnections.constEnd())
    {
      m_d->activeDocumentConnection = it.value();
      return;
    }
    // Cleared before the logging, so the previous document cannot receive actions meant for the
    // unknown one.
    m_d->activeDocumentConnection.reset();
    const auto action = m_d->unknownWireIdWarnings.next();
    if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
      Torvik::Trace::error("ServerNodeSyncHandler::findDocumentSyncHandler # Failed to find document connection for "
                           "wire id %u",
                           wireId);
    else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
    {
      // Every line not written so far: the count less the first lines and
      // the summaries, this one included.
      const uint64_t count = m_d->unknownWireIdWarnings.count();
      // At a count of 10,000 this gives 5 + 10,000 / 10,000 = 6 lines written, so 9,994 are
      // reported as left out; at 20,000 it is 7 and 19,993.
      const uint64_t written = D::UnknownWireIdsLogged + count / D::UnknownWireIdsPerSummary;
      Torvik::Trace::error("ServerNodeSyncHandler::findDocumentSyncHandler # %llu messages naming unknown wire ids "
                           "from connection %u so far (the last: %u), %llu of them left out of the log",
                           (unsigned long long)count,
                           m_d->connection ? unsigned(ClientAccess::connectionId(m_d->connection)) : 0u, wireId,
                           (unsigned long long)(count > written ? count - written : 0));
    }
  }

  // Compares with the last announcement only. Messages for wire ids 4, 4, 7, 4 thus cause three
  // announcements: for the first 4, the 7 and the last 4.
  void ServerNodeSyncHandler::sendDocumentConnectionActive(uint32_t wireId)
  {
    if (wireId == m_d->announcedWireId)
      return;
    m_d->announcedWireId = wireId;
    // Bundle and writer are reused for each announcement, so the previous one has to be discarded
    // or it would be sent again in front of this one.
    m_d->writer.rewind();
    m_d->writer.writeMessageType(MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
    m_d->writer.writeValue<uint32_t>(wireId);
    (void)ClientAccess::sendNodeSync(m_d->connection, m_d->bundle.packet());
  }

  void ServerNodeSyncHandler::prefetchForSend() const { Torvik::prefetchRead(&m_d->announcedWireId); }

  ClientConnection* ServerNodeSyncHandler::connection() const { return m_d->connection; }

  const ServerNodeSyncHandler::DocumentConnections& ServerNodeSyncHandler::documentConnections() const
  {
    return m_d->documentConnections;
  }

  // QHash::value gives a default-constructed shared pointer, hence null, for a missing key and
  // does not insert an entry.
  std::shared_ptr<ServerDocumentConnection> ServerNodeSyncHandler::documentConnection(uint32_t wireId) const
  {
    return m_d->documentConnections.value(wireId);
  }

  std::shared_ptr<ServerDocumentConnection> ServerNodeSyncHandler::activeDocumentConnection() const
  {
    return m_d->activeDocumentConnection;
  }

  uint32_t ServerNodeSyncHandler::announcedWireId() const { return m_d->announcedWireId; }

  ServerNodeSyncActionFactory& ServerNodeSyncHandler::factory() { return ServerNodeSyncActionFactory::instance(); }

  uint32_t ServerNodeSyncHandler::protocolVersion() const { return m_d->writer.protocolVersion(); }

  // Changes the writer, from which `receiveSlice` also takes the version for its reader, so both
  // directions follow this one value.
  void ServerNodeSyncHandler::setProtocolVersion(uint32_t version) { m_d->writer.setProtocolVersion(version); }
} // namespace Tandel

namespace Tandel
{
  // Permits by hash alone, independent of any document. Permitting the same hash twice changes
  // nothing.
  void ServerNodeSyncHandler::permitAssetUpload(const QByteArray& publicHash)
  {
    m_d->permittedUploads.insert(publicHash);
  }

  // The explicit permits are looked up first because they need no document; the walk over the open
  // documents runs only when there is none.
  bool ServerNodeSyncHandler::mayUploadAsset(const QByteArray& publicHash) const
  {
    if (m_d->permittedUploads.contains(publicHash))
      return true;
    for (const auto& connection : std::as_const(m_d->documentConnections))
    {
      // A view-only connection gives no right to upload, even if its document refers to the asset.
      // Another connection with edit rights may still grant it.
      if (!connection || connection->isViewOnly())
        continue;
      if (const auto document = connection->document(); document && document->assetNodeItem(publicHash))
        return true;
    }
    return false;
  }
} // namespace Tandel
