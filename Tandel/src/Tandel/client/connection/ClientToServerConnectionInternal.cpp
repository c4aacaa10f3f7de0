// Tandel/client/connection/ClientToServerConnectionInternal.cpp - opening, states,
// reconnecting and closing of a client connection.
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientFlushHandler.hpp>
#include <Tandel/client/connection/ClientHandShakeHandler.hpp>
#include <Tandel/client/connection/ClientNodeSyncHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionPrivate.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/ConnectionManagerInternal.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/connection/ReconnectionHelper.hpp>

#include <Brisko/SlowSocket.hpp>
#include <Brisko/TransportManagerQIODevice.hpp>
#include <Brisko/TransportManagerSSL.hpp>
#include <Brisko/TransportManagerTCP.hpp>


#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QTcpSocket>

#include <atomic>

namespace Tandel
{
  namespace
  {
    // Shared by all connections in the process, so no two URL-opened transports get the same
    // number; open(const QUrl&) increments it before use.
    std::atomic<int> s_transportCounter{0};

    /// Whole milliseconds since `since`.
    int64_t millisecondsSince(Torvik::TimeStamp since)
    {
      // Whole seconds and the rest are scaled separately, so the full tick count is never
      // multiplied by 1000, which could overflow for long spans. For two and a half seconds this
      // gives 2 * 1000 plus half of 1000, 2500; a part below a millisecond is dropped.
      const int64_t ticks = (Torvik::TimeStamp::currentTime() - since).value();
      const int64_t seconds = ticks / Torvik::TimeStamp::FRACTIONS_PER_SECOND;
      const int64_t fraction = ticks % Torvik::TimeStamp::FRACTIONS_PER_SECOND;
      return seconds * 1000 + fraction * 1000 / Torvik::TimeStamp::FRACTIONS_PER_SECOND;
    }

    /// Drops the reference on a later turn of the thread's event loop, so
    /// the object does not die inside the call that lets it go. (A queue
    /// that nobody drains would keep it until the process ends, past the
    /// life of the registries its destructor uses.)
    template <typename T>
    void releaseLater(std::shared_ptr<T> object)
    {
      if (!object)
        return;
      // The lambda owns the last reference handed in and is mutable because reset() changes its
      // captured pointer.
      QTimer::singleShot(0, [object = std::move(object)]() mutable { object.reset(); });
    }
  } // namespace

  ClientToServerConnectionInternal::ClientToServerConnectionInternal(ClientToServerConnection* facade,
                                                                     const std::shared_ptr<ConnectionManager>& manager)
    : m_d(std::make_unique<D>())
  {
    // The facade is a plain pointer that is not owned. It may become null later through
    // setFacade(), and the state and reconnect code treats null as a reason to stop.
    m_d->facade = facade;
    m_d->assets = std::make_unique<ClientConnectionAssets>(this);
    m_d->documents = Documents::create();
    // Only a weak reference is kept, so a connection does not keep its manager alive. A null
    // manager leaves the reference empty, and manager() then returns null.
    if (manager)
      m_d->manager = manager->internalPtr();
    // The idle executor has its own copy of the weak reference; resetting m_d->manager in close()
    // does not touch it.
    m_d->idleExecutor.manager = m_d->manager;
    eventAddOut("state-changed");
  }

  ClientToServerConnectionInternal::~ClientToServerConnectionInternal()
  {
    // The asset part was built with a pointer to this object, so it goes first, while the
    // transport, statistics and other fields still exist.
    m_d->assets.reset();
    // Others may share the transport and keep it alive after this object. Clearing its receivers
    // stops it from delivering to handlers of a connection that is gone.
    if (m_d->transport)
      m_d->transport->setAllReceivers(nullptr);
    // The handshake and document handlers are shared as well and may outlive this object, so each
    // is told to drop its link back to it.
    if (m_d->handShakeHandler)
      m_d->handShakeHandler->clearOwner();
    if (m_d->documentHandler)
      m_d->documentHandler->clearConnection();
  }

  ClientToServerConnection* ClientToServerConnectionInternal::facade() const { return m_d->facade; }
  ClientConnectionAssets& ClientToServerConnectionInternal::assets() const { return *m_d->assets; }
  std::shared_ptr<AssetReader> ClientToServerConnectionInternal::assetReader()
  {
    return m_d->assets->assetReader(m_d->transport);
  }
  // Null is accepted: from then on setState(), scheduleReconnect() and transportStateChanged()
  // return without doing anything, while the error setters store their values without raising
  // events.
  void ClientToServerConnectionInternal::setFacade(ClientToServerConnection* facade) { m_d->facade = facade; }
  std::shared_ptr<ConnectionManagerInternal> ClientToServerConnectionInternal::manager() const
  {
    // Null once the manager is destroyed or close() has run, so the result must be checked on each
    // use.
    return m_d->manager.lock();
  }
  std::weak_ptr<ConnectionManagerInternal> ClientToServerConnectionInternal::managerReference() const
  {
    return m_d->manager;
  }

  // Builds the transport that the URL scheme asks for and passes it to the other open(). It
  // returns false only for a missing or unsupported scheme; true means that the attempt has
  // started, not that it is connected. The object must already be owned by a shared_ptr, since the
  // timers reach it through weak_from_this().
  bool ClientToServerConnectionInternal::open(const QUrl& givenUrl)
  {
    // A password in the URL replaces the stored one, but an absent one does not erase it.
    // reconnect() depends on this: it opens the stored URL, which has had its password removed.
    if (!givenUrl.password().isEmpty())
      m_d->connectionPassword = givenUrl.password();
    QUrl url = givenUrl;
    url.setPassword(QString());
    m_d->serverUrl = url;

    std::weak_ptr<ClientToServerConnectionInternal> weak = weak_from_this();
    // Every attempt starts its own check, and older checks may still be pending. They do no harm
    // because the check measures elapsed time itself. With a timeout of 30000 ms, an open at 0 s,
    // a connect at 5 s and a loss at 20 s, the check at 30 s sees only 10 s of disconnection and
    // changes nothing.
    QTimer::singleShot(m_d->permanentFailureTimeout, this, [weak] {
      if (auto self = weak.lock())
        self->checkForPermanentFailure();
    });

    if (url.scheme().isEmpty())
    {
      // Clears the stored URL too, so storedServerUrl() does not return one that cannot be opened.
      // The unsupported-scheme case below keeps its URL.
      m_d->serverUrl = QUrl();
      failWithError(QStringLiteral("No scheme specified in the URL (%1)").arg(url.toDisplayString()));
      return false;
    }
    // Names run client-transport-001, client-transport-002 and so on. The padding is a minimum
    // width: number 1000 is written in full.
    const QByteArray name =
      QByteArray("client-transport-") + QByteArray::number(++s_transportCounter).rightJustified(3, '0');
    std::shared_ptr<Brisko::TransportManager> transport;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("tcp"))
    {
      auto tcp = std::make_shared<Brisko::TransportManagerTCP>(name.constData(), false);
      tcp->init(url);
      transport = tcp;
    }
    else if (scheme == QLatin1String("ssl"))
    {
      auto ssl = std::make_shared<Brisko::TransportManagerSSL>(name.constData(), false);
      // The error handler and CA certificates are passed on before init(), so changes made through
      // the setters later do not reach this transport but apply to the next one opened from a URL.
      ssl->setTlsErrorHandler(m_d->tlsErrorHandler);
      ssl->setCaCertificates(m_d->caCertificates);
      ssl->init(url);
      transport = ssl;
    }
    else if (scheme == QLatin1String("delayedtcp"))
    {
      // Plain TCP with artificial delay and limited bandwidth, both read from the URL query. The
      // SlowSocket sits between the real socket and the transport.
      auto device = std::make_shared<Brisko::TransportManagerQIODevice>(name.constData(), false);
      device->setPeerAddress(QUrl(url.toString()));
      const QUrlQuery query(url);
      bool ok = false;
      // A missing or unparsable value falls back to the default, 200 ms here and 100 Mbit/s for
      // the bandwidth.
      float delay = query.queryItemValue(QStringLiteral("delay")).toFloat(&ok);
      if (!ok)
        delay = 200;
      float bandwidth = query.queryItemValue(QStringLiteral("bandwidth")).toFloat(&ok);
      if (!ok)
        bandwidth = 100;
      auto* socket = new QTcpSocket();
      Torvik::Trace::info("Using a delayed connection to %s:%d, delay: %.0f ms, bandwidth: %.3f Mbit/s",
                          qPrintable(url.host()), url.port(), double(delay), double(bandwidth));
      auto* slow = new Brisko::TransportTestUtils::SlowSocket();
      // The query gives milliseconds and the socket takes seconds, so 200 becomes 0.2.
      slow->setDelay(delay / 1000);
      // Converts Mbit/s to bytes per second, with a factor of 0.125 for bits to bytes: 100 gives
      // 100 * 1024 * 1024 / 8 = 13107200.
      slow->setBandWidth(int(bandwidth * 1024 * 1024 * 0.125));
      slow->setDevice(socket);
      // The signal handler holds the transport weakly; a strong capture would let the socket's
      // connection keep the transport alive.
      std::weak_ptr<Brisko::TransportManagerQIODevice> weakDevice = device;
      QObject::connect(socket, &QTcpSocket::connected, this, [weakDevice] {
        if (auto device = weakDevice.lock())
          device->startHandShake();
      });
      device->setDevice(slow);
      // The connected signal is hooked up and the device chain is complete before the connect
      // starts, so the handshake cannot miss the signal.
      socket->connectToHost(url.host(), quint16(url.port()), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
      transport = device;
    }
    else
    {
      failWithError(QStringLiteral("Unsupported scheme for connection: \"%1\"").arg(scheme));
      return false;
    }
    return open(std::move(transport));
  }

  // Starts a handshake on the given transport. The parts that last for the whole connection are
  // set up on the first call only, while the handshake handler is new each time.
  bool ClientToServerConnectionInternal::open(std::shared_ptr<Brisko::TransportManager> transport)
  {
    // Zero means that no disconnected period is running. Retries leave a running start time alone,
    // so the permanent-failure timeout counts from the first failed attempt and not from the
    // latest one.
    if (m_d->disconnectedSince.value() == 0)
      m_d->disconnectedSince = Torvik::TimeStamp::currentTime();
    // Skipped when a transport is already stored: the state listener, flush handler and asset
    // stream must not be set up twice.
    if (!m_d->transport)
    {
      m_d->transport = transport;
      m_d->flushHandler = std::make_unique<ClientFlushHandler>(this, transport);
      transport->eventAddListener("state-changed", this, [this] { transportStateChanged(); });
      // Asset storage and the main-thread executor come from the manager, so without one the asset
      // stream is not opened.
      if (auto manager = m_d->manager.lock())
        m_d->assets->openSyncHandler(transport, manager->assetStorage(), manager->mainThreadExecutor(),
                                     &m_d->statistics, m_d->protocolVersion);
    }
    auto handler = ClientHandShakeHandler::create(this, transport);
    // Zero means that no version has been chosen yet, and the handler keeps its own default.
    if (m_d->protocolVersion != 0)
      handler->setProtocolVersion(m_d->protocolVersion);
    // The old handler is cut off from this object at once, so a late result cannot reach it, but
    // is destroyed only on a later event-loop turn because it may still be on the call stack.
    if (m_d->handShakeHandler)
    {
      m_d->handShakeHandler->clearOwner();
      releaseLater(std::move(m_d->handShakeHandler));
    }
    // Stored before start(), so that anything start() triggers already finds the new handler
    // through handShakeHandler().
    m_d->handShakeHandler = handler;
    // A stored reconnect token makes this a reconnecting handshake; an empty one makes it a fresh
    // one.
    handler->start(!m_d->reconnectToken.isEmpty());
    return true;
  }

  // Turns a failed or closed transport into a connection state. A protocol failure is final at
  // once; any other loss is temporary and schedules a retry. Other transport states are ignored
  // here.
  void ClientToServerConnectionInternal::transportStateChanged()
  {
    if (!m_d->facade || !m_d->transport)
      return;
    const auto state = m_d->transport->state();
    if (state != Brisko::TransportManager::STATE_FAILED && state != Brisko::TransportManager::STATE_CLOSED)
      return;
    if (m_d->transport->protocolFailure())
    {
      m_d->disconnectedSince = Torvik::TimeStamp::currentTime();
      setState(ConnectionStateFailedPermanent);
      setErrorText(QStringLiteral("Protocol failure"));
      setErrorFlags(ErrorFlags(ProtocolFailure));
      return;
    }
    // close() sets the permanent state before it closes the transport, so the closing event
    // normally ends here and starts no retry.
    if (m_d->state == ConnectionStateFailedPermanent)
      return;
    // This may already end in the permanent state if the timeout has run out. The timer started
    // next then does nothing, because reconnect() checks the state.
    setState(ConnectionStateFailedTemporary);
    scheduleReconnect();
    setErrorText(QStringLiteral("Unable to connect"));
    setErrorFlags(ErrorFlags(ConnectionFailed));
  }

  // Makes a state change and tells the listeners on the facade and on this object, then the
  // document handler. Without a facade it does nothing, not even store the state.
  void ClientToServerConnectionInternal::setState(ConnectionState newState)
  {
    // Keeps this part alive through the listeners it calls.
    auto self = weak_from_this().lock();
    // A second pass happens only when a non-final state is raised to the permanent one below. It
    // sends the events again for the new state, so listeners see both changes in order.
    for (;;)
    {
      if (newState == m_d->state || !m_d->facade)
        return;
      const ConnectionState old = m_d->state;
      // Stored before the events go out, so a listener that calls state() reads the new value.
      m_d->state = newState;
      {
        Torvik::BinaryData payload;
        payload.write(int32_t(newState));
        m_d->facade->eventSend("state-changed", payload);
      }
      {
        Torvik::BinaryData payload;
        payload.write(int32_t(newState));
        eventSend("state-changed", payload);
      }
      // A listener may have taken the facade away, so it is checked again before further use.
      if (!m_d->facade)
        return;
      if (newState == ConnectionStateConnected)
      {
        // Ends the disconnected period; the next loss starts counting from zero.
        m_d->disconnectedSince = 0;
        m_d->facade->eventSend("connected");
        if (m_d->transport)
          Brisko::TransportManager::clearConnectionFailure(m_d->transport->peerAddress());
      }
      else
      {
        if (old == ConnectionStateConnected && m_d->facade)
          m_d->facade->eventSend("disconnected");
        // For example, a change to the temporary failure 31000 ms after the start of the
        // disconnected period, with a timeout of 30000, is announced first and then followed by
        // the permanent failure. The document handler is told of the first state here because
        // continue skips the call at the end of the loop.
        if (newState != ConnectionStateFailedPermanent && m_d->disconnectedSince.value() != 0 &&
            millisecondsSince(m_d->disconnectedSince) >= m_d->permanentFailureTimeout)
        {
          newState = ConnectionStateFailedPermanent;
          if (m_d->documentHandler)
            m_d->documentHandler->connectionStateChanged(m_d->state);
          continue;
        }
        // A loss after a connected time starts the period here, since connecting had set it to
        // zero.
        if (m_d->disconnectedSince.value() == 0)
          m_d->disconnectedSince = Torvik::TimeStamp::currentTime();
        // Nothing will be resumed after this state, so cached configuration, documents, waiting
        // flushes and asset transfers are all given up, before the document handler hears of the
        // state.
        if (newState == ConnectionStateFailedPermanent)
        {
          m_d->serverConfig.clear();
          if (m_d->documentHandler)
            m_d->documentHandler->invalidateDocuments();
          if (m_d->flushHandler)
            m_d->flushHandler->failAll(QStringLiteral("Disconnected"));
          m_d->assets->failPermanently();
        }
      }
      if (m_d->documentHandler)
        m_d->documentHandler->connectionStateChanged(newState);
      return;
    }
  }

  void ClientToServerConnectionInternal::scheduleReconnect()
  {
    // At most one retry is pending, so a transport that reports both failed and closed causes one
    // attempt.
    if (m_d->reconnectScheduled || !m_d->facade)
      return;
    m_d->reconnectScheduled = true;
    std::weak_ptr<ClientToServerConnectionInternal> weak = weak_from_this();
    QTimer::singleShot(m_d->reconnectDelay, this, [weak] {
      if (auto self = weak.lock())
        self->reconnect();
    });
  }

  void ClientToServerConnectionInternal::reconnect()
  {
    // Any of bits 2 to 5 in the error flags (0x3c) rules out a retry, as does the permanent state.
    // The scheduled flag is needed as well: after a direct call has used it up, the timer still
    // pending finds it false and does nothing.
    if ((m_d->errorFlags.value() & 0x3c) != 0 || !m_d->reconnectScheduled ||
        m_d->state == ConnectionStateFailedPermanent)
      return;
    m_d->reconnectScheduled = false;
    m_d->reconnecting = true;
    open(m_d->serverUrl);
  }

  void ClientToServerConnectionInternal::checkForPermanentFailure()
  {
    // A zero start time means that no disconnected period is running. Connected connections and
    // periods shorter than the timeout are left alone.
    if (m_d->state != ConnectionStateConnected && m_d->disconnectedSince.value() != 0 &&
        millisecondsSince(m_d->disconnectedSince) >= m_d->permanentFailureTimeout)
      setState(ConnectionStateFailedPermanent);
  }

  // Used when no transport could be made. The state is written directly instead of through
  // setState(), so state listeners are not called inside open() but a millisecond later, after it
  // has returned. The error text, in contrast, is raised at once.
  void ClientToServerConnectionInternal::failWithError(const QString& text)
  {
    setErrorText(text);
    m_d->state = ConnectionStateFailedPermanent;
    if (!m_d->facade)
      return;
    std::weak_ptr<ClientToServerConnectionInternal> weak = weak_from_this();
    QTimer::singleShot(1, this, [weak] {
      auto self = weak.lock();
      if (!self)
        return;
      // The facade may have gone in the meantime, so it is looked up again; listeners on this
      // object get the event either way.
      if (self->m_d->facade)
        self->m_d->facade->eventSend("state-changed");
      Torvik::BinaryData payload;
      payload.write(int32_t(self->m_d->state));
      self->eventSend("state-changed", payload);
    });
  }

  void ClientToServerConnectionInternal::close()
  {
    // The listeners and handlers called below may release the last outside reference; this one
    // keeps the object alive to the end of the method.
    auto self = weak_from_this().lock();
    setState(ConnectionStateFailedPermanent);
    // Dropped after the state change, so listeners to that change can still reach the manager.
    m_d->manager.reset();
    if (m_d->nodeSyncHandler)
      m_d->nodeSyncHandler->closeAllDocumentConnections();
    if (m_d->handShakeHandler)
    {
      m_d->handShakeHandler->clearOwner();
      releaseLater(std::move(m_d->handShakeHandler));
      m_d->handShakeHandler.reset();
    }
    // Needed although setState() fails flushes too: that call returns early when the facade is
    // gone or the state is already permanent, and waiting flushes would then never finish.
    if (m_d->flushHandler)
      m_d->flushHandler->failAll(QStringLiteral("Disconnected"));
    m_d->assets->closeReader();
    if (m_d->transport)
    {
      // Streams 0 to 10 lose their receivers before the connection closes, so data that still
      // arrives is not handed to the handlers.
      for (int i = 0; i < STREAM_COUNT; ++i)
        m_d->transport->setReceiver(i, nullptr);
      m_d->transport->closeConnection();
    }
  }

  void ClientToServerConnectionInternal::stopAfterError(const QString& text)
  {
    Torvik::Trace::error("ClientToServerConnectionInternal::stopAfterError # %s", text.toUtf8().constData());
    // The text and flags are set before close(), so listeners to the final state change can
    // already read the reason. The flags replace earlier ones and are not added to them.
    setErrorText(text);
    setErrorFlags(ErrorFlags(StoppedAfterError));
    // Flushes still waiting fail with the reason (the server's own when it
    // stopped the connection, as it does for a flush its store cannot
    // honour) rather than with the plain "Disconnected" of a closed one.
    if (m_d->flushHandler)
      m_d->flushHandler->failAll(text);
    close();
  }

  void ClientToServerConnectionInternal::setInProcess(bool inProcess)
  {
    m_d->inProcess = inProcess;
    if (inProcess)
      m_d->serverUrl = ClientToServerConnection::internalUrl();
    // Applies to either value of the argument. A handshake handler that already exists gets the
    // version below; later ones get it in open().
    m_d->protocolVersion = ProtocolVersion_3_2_0;
    m_d->assets->setProtocolVersion(m_d->protocolVersion);
    if (m_d->handShakeHandler)
      m_d->handShakeHandler->setProtocolVersion(m_d->protocolVersion);
  }

  void ClientToServerConnectionInternal::setAutoReconnect(bool on)
  {
    // The helper's existence is itself the on/off setting. Switching on twice keeps the first
    // helper, and shared_from_this() requires that a shared_ptr already owns this object.
    if (on && !m_d->reconnectionHelper)
      m_d->reconnectionHelper = std::make_shared<ReconnectionHelper>(shared_from_this());
    else if (!on)
      m_d->reconnectionHelper.reset();
  }

  bool ClientToServerConnectionInternal::isAutoReconnect() const { return bool(m_d->reconnectionHelper); }
  void ClientToServerConnectionInternal::setCredentials(const QString& credentials) { m_d->credentials = credentials; }
  const QString& ClientToServerConnectionInternal::credentials() const { return m_d->credentials; }
  void ClientToServerConnectionInternal::setConnectionPassword(const QString& password)
  {
    m_d->connectionPassword = password;
  }
  const QString& ClientToServerConnectionInternal::connectionPassword() const { return m_d->connectionPassword; }
  void ClientToServerConnectionInternal::setTlsErrorHandler(TlsErrorHandler handler)
  {
    m_d->tlsErrorHandler = std::move(handler);
  }
  const ClientToServerConnectionInternal::TlsErrorHandler& ClientToServerConnectionInternal::tlsErrorHandler() const
  {
    return m_d->tlsErrorHandler;
  }
  void ClientToServerConnectionInternal::setCaCertificates(const QList<QSslCertificate>& certificates)
  {
    m_d->caCertificates = certificates;
  }
  // Read when a retry is scheduled; a timer already running keeps its old delay.
  void ClientToServerConnectionInternal::setReconnectDelay(int milliseconds) { m_d->reconnectDelay = milliseconds; }
  void ClientToServerConnectionInternal::setPermanentFailureTimeout(int milliseconds)
  {
    // The elapsed-time checks use the new value at once, but pending check timers still fire after
    // the old interval.
    m_d->permanentFailureTimeout = milliseconds;
  }

  ConnectionState ClientToServerConnectionInternal::state() const { return m_d->state; }
  QString ClientToServerConnectionInternal::errorText() const { return m_d->errorText; }
  void ClientToServerConnectionInternal::setErrorText(const QString& text)
  {
    // An unchanged text raises no event, so repeated failures with the same text notify listeners
    // once. setErrorFlags() works the same way.
    if (text == m_d->errorText)
      return;
    m_d->errorText = text;
    if (m_d->facade)
      m_d->facade->onErrorString.raise(QString(text));
  }
  ErrorFlags ClientToServerConnectionInternal::errorFlags() const { return m_d->errorFlags; }
  void ClientToServerConnectionInternal::setErrorFlags(ErrorFlags flags)
  {
    if (flags.value() == m_d->errorFlags.value())
      return;
    m_d->errorFlags = flags;
    if (m_d->facade)
      m_d->facade->onErrorFlags.raise(ErrorFlags(flags));
  }
  const QUrl& ClientToServerConnectionInternal::storedServerUrl() const { return m_d->serverUrl; }
  uint32_t ClientToServerConnectionInternal::connectionId() const { return m_d->connectionId; }
  void ClientToServerConnectionInternal::setConnectionId(uint32_t id) { m_d->connectionId = id; }
  const QByteArray& ClientToServerConnectionInternal::reconnectToken() const { return m_d->reconnectToken; }
  uint32_t ClientToServerConnectionInternal::protocolVersion() const { return m_d->protocolVersion; }
  bool ClientToServerConnectionInternal::isInProcess() const { return m_d->inProcess; }
  Torvik::VersionString ClientToServerConnectionInternal::serverVersion() const { return m_d->serverVersion; }
  QString ClientToServerConnectionInternal::serverId() const { return m_d->serverId; }
  int32_t ClientToServerConnectionInternal::userId() const { return m_d->userId; }
  QString ClientToServerConnectionInternal::username() const { return m_d->username; }
  QString ClientToServerConnectionInternal::tokenHash() const { return m_d->tokenHash; }
  std::shared_ptr<Brisko::TransportManager> ClientToServerConnectionInternal::transport() const
  {
    return m_d->transport;
  }
  std::shared_ptr<Documents> ClientToServerConnectionInternal::documents() const { return m_d->documents; }
  void ClientToServerConnectionInternal::setDocuments(std::shared_ptr<Documents> documents)
  {
    m_d->documents = std::move(documents);
    if (m_d->documentHandler)
      m_d->documentHandler->setDocuments(m_d->documents);
  }
  // Points into this object's own data, so it is valid only as long as the connection lives. The
  // same holds for flushHandler().
  MessageStatistics* ClientToServerConnectionInternal::statistics() const { return &m_d->statistics; }
  std::shared_ptr<ClientHandShakeHandler> ClientToServerConnectionInternal::handShakeHandler() const
  {
    return m_d->handShakeHandler;
  }
  std::shared_ptr<ClientNodeSyncHandler> ClientToServerConnectionInternal::nodeSyncHandler() const
  {
    return m_d->nodeSyncHandler;
  }
  std::shared_ptr<ClientDocumentHandler> ClientToServerConnectionInternal::documentHandler() const
  {
    return m_d->documentHandler;
  }
  std::shared_ptr<ClientVideoStreamHandler> ClientToServerConnectionInternal::videoStreamHandler() const
  {
    return m_d->videoStreamHandler;
  }
  ClientFlushHandler* ClientToServerConnectionInternal::flushHandler() const { return m_d->flushHandler.get(); }
  std::shared_ptr<ReconnectionHelper> ClientToServerConnectionInternal::reconnectionHelper() const
  {
    return m_d->reconnectionHelper;
  }

  uint32_t ClientToServerConnectionInternal::documentWireId(const QByteArray& documentId)
  {
    auto it = m_d->wireIds.constFind(documentId);
    if (it != m_d->wireIds.constEnd())
      return *it;
    // The counter starts at 1000000, so the first document gets 1000001 and the second 1000002;
    // asking for the first again returns 1000001 from the map.
    const uint32_t wireId = ++m_d->wireIdCounter;
    m_d->wireIds.insert(documentId, wireId);
    return wireId;
  }

  uint32_t ClientToServerConnectionInternal::existingDocumentWireId(const QByteArray& documentId) const
  {
    // Does not assign an id, unlike documentWireId(). Zero is free to mean none because assigned
    // ids start above 1000000.
    return m_d->wireIds.value(documentId, 0);
  }

  void ClientToServerConnectionInternal::forgetDocumentWireId(const QByteArray& documentId)
  {
    // The counter is not turned back, so a forgotten document that is asked for again gets a new
    // id, and late messages with the old id cannot be taken for it.
    m_d->wireIds.remove(documentId);
  }
} // namespace Tandel
