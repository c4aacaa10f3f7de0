// Tandel/client/connection/ConnectionManager.cpp
#include <Tandel/client/connection/ConnectionManager.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/MainThreadExecutorDriver.hpp>
#include <Tandel/client/connection/ClientHandShakeHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManagerPrivate.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtNetwork/QSslError>

#include <limits>

namespace Tandel
{
  // Keeps only scheme, host and port, so that URLs differing in path, query or user name lead to
  // the same server entry. An unset port stays unset, which makes a URL with an explicit default
  // port a different key from one without.
  QUrl reducedServerUrl(const QUrl& url)
  {
    QUrl reduced;
    reduced.setScheme(url.scheme());
    reduced.setHost(url.host(QUrl::FullyDecoded));
    reduced.setPort(url.port());
    return reduced;
  }

  ConnectionManagerInternal::ConnectionManagerInternal(ConnectionManager* owner,
                                                       std::shared_ptr<AssetStorage> assetStorage,
                                                       QMap<QByteArray, unsigned int> moduleVersions)
    : m_d(std::make_unique<D>())
  {
    // A plain back pointer that does not keep the owner alive. The owner clears it in its
    // destructor, so users of it check for null.
    m_d->owner = owner;
    m_d->typeRegistry = std::make_unique<Wendrel::TypeRegistry>();
    m_d->mainThreadExecutor = std::make_shared<MainThreadExecutor>();
    m_d->driver = std::make_unique<MainThreadExecutorDriver>(m_d->mainThreadExecutor);
    m_d->assetStorage = std::move(assetStorage);
    m_d->importExportThread = std::make_shared<Torvik::BGThread>(QStringLiteral("TandelImportExport"));
    m_d->importExportExecutor = std::make_shared<Torvik::BGThreadExecutor>(m_d->importExportThread);
    m_d->moduleVersions = std::move(moduleVersions);
    AttributeResourcePermissions::registerType(*m_d->typeRegistry);
    // Started last, when the registry and the executors are in place.
    m_d->importExportThread->run(1);
  }

  ConnectionManagerInternal::~ConnectionManagerInternal()
  {
    // Connections still alive are closed before the import and export thread stops, because their
    // document handlers were given the executor that runs on it.
    for (const auto& weak : m_d->connections)
      if (auto connection = weak.lock())
        connection->close();
    m_d->importExportThread->shutdown();
  }

  // Returns null for a document type without a registered factory.
  std::shared_ptr<ElementFactory> ConnectionManagerInternal::findElementFactory(const QByteArray& documentType) const
  {
    return m_d->factories.value(documentType);
  }

  // Repeating a known id does nothing. A new one is stored before the event is raised, so
  // listeners that look it up find it. With the owner gone the id is stored without an event.
  void ConnectionManagerInternal::setReportedServerId(const QUrl& url, const QString& serverId)
  {
    auto it = m_d->serverIds.constFind(url);
    if (it != m_d->serverIds.constEnd() && *it == serverId)
      return;
    m_d->serverIds.insert(url, serverId);
    if (m_d->owner)
      m_d->owner->onServerIdReported.raise(QUrl(url), QString(serverId));
  }

  // Null once the owner is being destroyed, and also when it is not held by a shared pointer.
  std::shared_ptr<ConnectionManager> ConnectionManagerInternal::connectionManager() const
  {
    return m_d->owner ? m_d->owner->weak_from_this().lock() : nullptr;
  }

  Wendrel::TypeRegistry& ConnectionManagerInternal::typeRegistry() { return *m_d->typeRegistry; }
  std::shared_ptr<MainThreadExecutor> ConnectionManagerInternal::mainThreadExecutor() const
  {
    return m_d->mainThreadExecutor;
  }
  std::shared_ptr<Async::Executor> ConnectionManagerInternal::importExportExecutor() const
  {
    return m_d->importExportExecutor;
  }
  std::shared_ptr<AssetStorage> ConnectionManagerInternal::assetStorage() const { return m_d->assetStorage; }
  QMap<QByteArray, unsigned int> ConnectionManagerInternal::moduleVersions() const { return m_d->moduleVersions; }
  bool ConnectionManagerInternal::syncAssetData() const { return m_d->syncAssetData; }

  // Merges requests: the first one sets the flag and queues a task, and later ones return until
  // that task starts. Three messages arriving in a row thus cause one update. With on-demand
  // updates off nothing is queued.
  void ConnectionManagerInternal::requestUpdate()
  {
    if (!m_d->updatesOnDemand.load(std::memory_order_relaxed))
      return;
    // The exchange tests and sets in one step, so two callers cannot both queue a task.
    if (m_d->updateRequested.exchange(true, std::memory_order_acq_rel))
      return;
    // The task holds a weak pointer, so it does nothing if it runs after the manager has gone.
    m_d->mainThreadExecutor->add([weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self)
        return;
      // Cleared first: what the update receives or queues asks for the next one.
      self->m_d->updateRequested.store(false, std::memory_order_release);
      self->update();
    });
  }

  void ConnectionManagerInternal::update()
  {
    // Receiving comes first so that replies queued while processing leave in the same update.
    processIncomingMessages();
    sendOutgoingMessages();
  }

  ConnectionManager::ConnectionManager(std::shared_ptr<AssetStorage> assetStorage,
                                       QMap<QByteArray, unsigned int> moduleVersions)
    : m_d(std::make_shared<ConnectionManagerInternal>(this, std::move(assetStorage), std::move(moduleVersions)))
  {
  }

  ConnectionManager::~ConnectionManager()
  {
    // Cleared before the release because others may still hold the internal object, and because
    // its destructor closes connections. Neither can then raise an event on the owner being
    // destroyed.
    m_d->d().owner = nullptr;
    m_d.reset();
  }

  std::shared_ptr<ClientToServerConnection> ConnectionManager::openConnection(const QUrl& url, bool autoReconnect,
                                                                              const QString& credentials,
                                                                              TlsErrorHandler tlsErrorHandler)
  {
    std::shared_ptr<ClientToServerConnection> connection(new ClientToServerConnection(shared_from_this()));
    ClientToServerConnectionInternal* internal = connection->internal();
    auto& d = m_d->d();
    // The certificate is looked up by decoded host name when the connection is opened. One added
    // later does not reach this connection.
    auto cert = d.caCertificates.constFind(url.host(QUrl::FullyDecoded));
    if (cert != d.caCertificates.constEnd())
      internal->setCaCertificates({*cert});
    if (tlsErrorHandler)
    {
      // The callback is handed to the connection itself, so a strong pointer in it would keep the
      // connection alive.
      std::weak_ptr<ClientToServerConnection> weak = connection;
      internal->setTlsErrorHandler(
        [weak, handler = std::move(tlsErrorHandler)](QList<QSslError> errors, std::function<void(bool)> reply) {
          auto connection = weak.lock();
          if (!connection)
          {
            // With the connection gone there is nobody to ask, so the certificate errors are not
            // accepted.
            reply(false);
            return;
          }
          std::weak_ptr<ClientHandShakeHandler> weakHandler;
          if (auto handShake = connection->internal()->handShakeHandler())
          {
            // The decision may take a while, so the handshake timer is restarted with its own
            // value for the wait. The handshake is held weakly because it may end before the
            // answer comes.
            handShake->restartTimer(60000);
            weakHandler = handShake;
          }
          handler(connection, errors, [weakHandler, reply](bool accept) {
            // The timer goes back to its normal run before the answer is passed on, so the rest of
            // the handshake does not use up the waiting time.
            if (auto handShake = weakHandler.lock())
              handShake->restartTimer();
            reply(accept);
          });
        });
    }
    // All settings and the entry in the list come before open, so the connection is fully set up
    // when it starts.
    connection->setAutoReconnect(autoReconnect);
    internal->setCredentials(credentials);
    d.connections.append(connection);
    connection->open(url);
    return connection;
  }

  // The caller supplies the transport, so neither a stored certificate nor a TLS error handler is
  // applied here. The settings again precede open.
  std::shared_ptr<ClientToServerConnection>
  ConnectionManager::openConnection(std::shared_ptr<Brisko::TransportManager> transport, bool inProcess,
                                    bool autoReconnect, const QString& credentials)
  {
    std::shared_ptr<ClientToServerConnection> connection(new ClientToServerConnection(shared_from_this()));
    connection->internal()->setInProcess(inProcess);
    connection->setAutoReconnect(autoReconnect);
    connection->internal()->setCredentials(credentials);
    m_d->d().connections.append(connection);
    connection->open(std::move(transport));
    return connection;
  }

  // Skips expired entries without removing them; processIncomingMessages does the removal.
  QList<std::shared_ptr<ClientToServerConnection>> ConnectionManager::connections() const
  {
    QList<std::shared_ptr<ClientToServerConnection>> out;
    for (const auto& weak : m_d->d().connections)
      if (auto connection = weak.lock())
        out.append(connection);
    return out;
  }

  void ConnectionManager::update() { m_d->update(); }

  void ConnectionManager::processIncomingMessages() { m_d->processIncomingMessages(); }

  void ConnectionManager::sendOutgoingMessages() { m_d->sendOutgoingMessages(); }

  void ConnectionManagerInternal::processIncomingMessages()
  {
    auto& d = *m_d;
    // Without a positive budget the deadline is the largest time stamp and is never reached. A
    // budget of 0.5 gives the current time plus half of FRACTIONS_PER_SECOND. All connections
    // share this one deadline, so an early one can use up the time of those after it.
    Torvik::TimeStamp deadline(std::numeric_limits<int64_t>::max());
    if (d.processingTimeBudget > 0)
      deadline = Torvik::TimeStamp::currentTime() +
                 Torvik::TimeStamp(int64_t(double(d.processingTimeBudget) * Torvik::TimeStamp::FRACTIONS_PER_SECOND));
    // The size is read again on each turn because processing may append connections. The index
    // moves on only past a live entry: with A, an expired entry and B, removing index 1 moves B
    // there, and it is visited next.
    for (int i = 0; i < d.connections.size();)
    {
      if (auto connection = d.connections[i].lock())
      {
        connection->internal()->processIncomingMessages(deadline);
        // The time budget ran out: the rest waits for the next update, after
        // the events already waiting. (Without a budget a pass takes all it
        // can; what it leaves waits for something else, not for time.)
        if (d.processingTimeBudget > 0 && connection->internal()->hasUnprocessedMessages())
          requestUpdate();
        ++i;
      }
      else
        d.connections.removeAt(i);
    }
  }

  void ConnectionManagerInternal::sendOutgoingMessages()
  {
    // A copy: sending may open or drop connections.
    const auto list = m_d->connections;
    for (const auto& weak : list)
      if (auto connection = weak.lock())
        connection->internal()->sendOutgoingMessages();
  }

  void ConnectionManager::setProcessingTimeBudget(float seconds) { m_d->d().processingTimeBudget = seconds; }

  void ConnectionManager::setUpdatesOnDemand(bool on)
  {
    // Stored before the request below, which would return at once while updates are off. Switching
    // off does not cancel an update that is already queued.
    m_d->d().updatesOnDemand.store(on, std::memory_order_relaxed);
    // What arrived meanwhile gets its update now.
    if (on)
      m_d->requestUpdate();
  }

  // A second factory for the same document type replaces the first.
  void ConnectionManager::setElementFactory(const QByteArray& documentType, std::shared_ptr<ElementFactory> factory)
  {
    m_d->d().factories.insert(documentType, std::move(factory));
  }

  std::shared_ptr<ElementFactory> ConnectionManager::elementFactory(const QByteArray& documentType) const
  {
    return m_d->findElementFactory(documentType);
  }

  Wendrel::TypeRegistry& ConnectionManager::typeRegistry() { return m_d->typeRegistry(); }
  std::shared_ptr<Async::Executor> ConnectionManager::mainThreadExecutor() const { return m_d->mainThreadExecutor(); }
  std::shared_ptr<Async::Executor> ConnectionManager::importExportExecutor() const
  {
    return m_d->importExportExecutor();
  }
  std::shared_ptr<AssetStorage> ConnectionManager::assetStorage() const { return m_d->assetStorage(); }
  bool ConnectionManager::syncAssetData() const { return m_d->d().syncAssetData; }
  void ConnectionManager::setSyncAssetData(bool sync) { m_d->d().syncAssetData = sync; }

  // Replaces a certificate already stored for the host. The name must match the decoded host of
  // the URL given to openConnection.
  void ConnectionManager::addCaCertificate(const QString& host, const QSslCertificate& certificate)
  {
    m_d->d().caCertificates.insert(host, certificate);
  }

  QSslCertificate ConnectionManager::caCertificate(const QString& host) const
  {
    return m_d->d().caCertificates.value(host);
  }

  void ConnectionManager::readCaCertificatesFromDirectory(const QString& directory)
  {
    const QDir dir(directory);
    // Sorted by name, so the result does not depend on the order of the file system. If two files
    // give the same host, the later one wins but both are counted.
    const QFileInfoList entries = dir.entryInfoList({QStringLiteral("*.cert"), QStringLiteral("*.cert.pem")},
                                                    QDir::Files, QDir::Name | QDir::IgnoreCase);
    int count = 0;
    for (const QFileInfo& entry : entries)
    {
      QFile file(entry.absoluteFilePath());
      // A file that cannot be opened or parsed is logged and skipped, and the rest are still
      // loaded.
      if (!file.open(QIODevice::ReadOnly))
      {
        Torvik::Trace::error("ConnectionManagerInternal::readCaCertificatesFromDirectory # Could not open cert file %s",
                             qPrintable(entry.fileName()));
        continue;
      }
      // Takes the first certificate in the file; further ones are ignored.
      const QSslCertificate certificate(&file, QSsl::Pem);
      file.close();
      if (certificate.isNull())
      {
        Torvik::Trace::warning("Certificate file \"%s\" could not be parsed", qPrintable(entry.absoluteFilePath()));
        continue;
      }
      // completeBaseName removes only the last suffix. "server.lan.cert" gives "server.lan"
      // directly, while "server.lan.cert.pem" gives "server.lan.cert" and loses its last five
      // characters below.
      QString host = entry.completeBaseName();
      if (host.endsWith(QLatin1String(".cert")))
        host.chop(5);
      m_d->d().caCertificates.insert(host, certificate);
      ++count;
    }
    if (count > 0)
      Torvik::Trace::info("Loaded %d SSL certificates from \"%s\"", count, qPrintable(directory));
  }

  // The URL is reduced first, so its path and query do not matter. An unknown server gives an
  // empty string.
  QString ConnectionManager::lastReportedServerId(const QUrl& url) const
  {
    return m_d->d().serverIds.value(reducedServerUrl(url));
  }

  // Searches the values one by one. If several URLs reported the same id, the first in the map's
  // order is returned; if none did, the URL is empty.
  QUrl ConnectionManager::serverUrlFromServerId(const QString& serverId) const
  {
    const auto& ids = m_d->d().serverIds;
    for (auto it = ids.constBegin(); it != ids.constEnd(); ++it)
      if (it.value() == serverId)
        return it.key();
    return {};
  }
} // namespace Tandel
