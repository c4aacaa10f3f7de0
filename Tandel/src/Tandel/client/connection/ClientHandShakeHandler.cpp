// Tandel/client/connection/ClientHandShakeHandler.cpp
#include <Tandel/client/connection/ClientHandShakeHandler.hpp>

#include <Tandel/base/ObjectFactoryT.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManagerInternal.hpp>
#include <Tandel/client/replica/ClientActions.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Attrix/ListenerHolder.hpp>
#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QTimer>

#include <map>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Ties a message type to the handler method that processes it. The method is a template
    // argument, so a step that takes the whole message needs no action class written by hand.
    template <typename Message, void (ClientHandShakeHandler::*Step)(const Message&)>
    class HandShakeStep : public ActionT<Message, ClientHandShakeAction>
    {
    public:
      // The this-> is required: m_message comes from a base class that depends on the template
      // parameter.
      void performOnHandler(ClientHandShakeHandler& handler) override { (handler.*Step)(this->m_message); }
    };

    // Written out because sendCredentials takes the bare id, while HandShakeStep can only pass the
    // whole message.
    class ClientActionHandShakeSetConnectionId : public ActionT<MessageHandShakeSetConnectionId, ClientHandShakeAction>
    {
    public:
      void performOnHandler(ClientHandShakeHandler& handler) override
      {
        handler.sendCredentials(m_message.connectionId);
      }
    };

    class ClientActionHandShakeShutdown : public ActionT<MessageConnectionShutdown, ClientHandShakeAction>
    {
    public:
      void performOnHandler(ClientHandShakeHandler& handler) override { handler.processShutdown(m_message.reason); }
    };

    using ClientActionHandShakeConnectResponse =
      HandShakeStep<MessageHandShakeConnectResponse, &ClientHandShakeHandler::processConnectResponse>;
    using ClientActionHandShakeConfig = HandShakeStep<MessageHandShakeConfig, &ClientHandShakeHandler::processConfig>;
    using ClientActionConnectionCredentialsResponse =
      HandShakeStep<MessageHandShakeCredentialsResponse, &ClientHandShakeHandler::processCredentialsResponse>;
    using ClientActionHandShakeSetToken =
      HandShakeStep<MessageHandShakeSetToken, &ClientHandShakeHandler::processSetToken>;

    // Maps the message types accepted on stream 0 to their actions. For a type not registered here
    // receiveData gets no action and stops the connection, so a new handshake message needs an
    // entry.
    class HandShakeActionFactory : public ObjectFactoryT<uint32_t, ClientHandShakeAction>
    {
    public:
      HandShakeActionFactory()
      {
        registerType<ClientActionHandShakeConnectResponse>(MESSAGE_HAND_SHAKE_CONNECT_RESPONSE);
        registerType<ClientActionHandShakeConfig>(MESSAGE_HAND_SHAKE_CONFIG);
        registerType<ClientActionHandShakeSetConnectionId>(MESSAGE_HAND_SHAKE_SET_CONNECTION_ID);
        registerType<ClientActionConnectionCredentialsResponse>(MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE);
        registerType<ClientActionHandShakeSetToken>(MESSAGE_HAND_SHAKE_SET_TOKEN);
        registerType<ClientActionHandShakeShutdown>(MESSAGE_CONNECTION_SHUTDOWN);
      }
    };

    // Bits collected in D::stages during a first connect. Acceptance, credentials sent and
    // credentials accepted give 1 + 4 + 8 = 13; the token adds 2 and makes 15, which is StageAll.
    // A reconnect does not use them.
    enum Stage : unsigned
    {
      StageConnectAccepted = 1,
      StageTokenReceived = 2,
      StageCredentialsSent = 4,
      StageCredentialsAccepted = 8,
      StageAll = 15,
    };
  } // namespace

  class ClientHandShakeHandler::D
  {
  public:
    int timeoutMs = 20000;
    // Null before start, and for good with a thread-to-thread transport.
    std::unique_ptr<QTimer> timer;
    // Not owned and not kept alive by this pointer; clearOwner resets it, so it is tested before
    // use.
    ClientToServerConnectionInternal* owner = nullptr;
    std::shared_ptr<Brisko::TransportManager> transport;
    uint32_t protocolVersion = 0;
    // 0 until sendConnect sets 2, which lasts while the server's answers are awaited. 3 is set on
    // success, 4 when the connection fails, times out or the handshake goes wrong, and 5 when the
    // server refuses or the transport reports a protocol failure.
    int state = 0;
    Torvik::VersionString serverVersion;
    QString serverId;
    HandShakeActionFactory factory;
    unsigned stages = 0;
    QByteArray reconnectToken;
    uint32_t connectionId = 0;
    bool reconnect = false;
    bool resultTaken = false;
    Attrix::ListenerHolder listeners;
    int userId = 0;
    QString username;
    QString tokenHash;
  };

  ClientHandShakeHandler::ClientHandShakeHandler(ClientToServerConnectionInternal* owner,
                                                 std::shared_ptr<Brisko::TransportManager> transport)
    : m_d(std::make_unique<D>())
  {
    m_d->owner = owner;
    m_d->transport = std::move(transport);
    m_d->protocolVersion = owner ? owner->protocolVersion() : 0;
    m_d->transport->setReceiver(0, this);
  }

  // The listener needs a weak pointer to the handler, which the constructor cannot supply yet, so
  // it is attached here once the shared pointer exists. The handler holds the listener, and a
  // strong capture would make the two keep each other alive.
  std::shared_ptr<ClientHandShakeHandler>
  ClientHandShakeHandler::create(ClientToServerConnectionInternal* owner,
                                 std::shared_ptr<Brisko::TransportManager> transport)
  {
    std::shared_ptr<ClientHandShakeHandler> handler(new ClientHandShakeHandler(owner, std::move(transport)));
    std::weak_ptr<ClientHandShakeHandler> weak = handler;
    handler->m_d->listeners.add(
      handler->m_d->transport.get(), "state-changed",
      [weak] {
        if (auto self = weak.lock())
          self->transportStateChanged();
      },
      Attrix::Node::DIRECT);
    // A transport that is already connected need not announce it again, so the change is handled
    // by hand.
    if (handler->m_d->transport->state() == Brisko::TransportManager::STATE_CONNECTED)
      handler->transportStateChanged();
    return handler;
  }

  ClientHandShakeHandler::~ClientHandShakeHandler()
  {
    // Stream 0 is released only while it is still bound to this handler; a successor that has
    // taken it over stays bound.
    if (m_d->transport && m_d->transport->receiver(0) == this)
      m_d->transport->setReceiver(0, nullptr);
  }

  void ClientHandShakeHandler::start(bool reconnect)
  {
    const QByteArray peer = m_d->transport->peerAddress();
    // The attempt is logged at debug level when a connection failure is on record for this peer,
    // and at info level otherwise.
    if (Brisko::TransportManager::hasConnectionFailure(peer))
      Torvik::Trace::debug("Starting handshake to %s to server at %s", reconnect ? "reconnect" : "connect",
                           peer.constData());
    else
      Torvik::Trace::info("Starting handshake to %s to server at %s", reconnect ? "reconnect" : "connect",
                          peer.constData());
    // Stored before sendConnect, which chooses between the reconnect and the connect message by
    // it. If the transport is not connected yet, transportStateChanged sends the message later.
    m_d->reconnect = reconnect;
    if (m_d->transport->state() == Brisko::TransportManager::STATE_CONNECTED)
      sendConnect();
    // A thread-to-thread transport gets no time limit; restartTimer and setTimeoutMs then find no
    // timer to start.
    if (dynamic_cast<Brisko::TransportManagerThreadToThread*>(m_d->transport.get()))
      return;
    m_d->timer = std::make_unique<QTimer>();
    m_d->timer->setSingleShot(true);
    std::weak_ptr<ClientHandShakeHandler> weak = weak_from_this();
    // The weak pointer lets a timeout that fires during the handler's destruction pass without
    // effect.
    QObject::connect(m_d->timer.get(), &QTimer::timeout, [weak] {
      if (auto self = weak.lock())
        self->timedOut();
    });
    m_d->timer->start(m_d->timeoutMs);
  }

  void ClientHandShakeHandler::restartTimer(std::optional<int> milliseconds)
  {
    // Starting a running QTimer restarts it, so the full span counts again from now. Without an
    // argument the span is timeoutMs, 20000 ms unless it was changed.
    if (m_d->timer)
      m_d->timer->start(milliseconds.value_or(m_d->timeoutMs));
  }

  void ClientHandShakeHandler::setTimeoutMs(int milliseconds)
  {
    m_d->timeoutMs = milliseconds;
    // A running timer starts over with the new span; one not started yet takes it from timeoutMs
    // in start.
    if (m_d->timer && m_d->timer->isActive())
      m_d->timer->start(milliseconds);
  }

  namespace
  {
    void send(Brisko::TransportManager& transport, const Wendrel::BundleCore& bundle)
    {
      // Each handshake bundle is put on stream 0 and written at once, without waiting for other
      // data.
      transport.addDataToWriteStream(0, bundle.packet());
      transport.writePendingData();
    }
  } // namespace

  void ClientHandShakeHandler::sendConnect()
  {
    // Both start and transportStateChanged lead here. State 2 marks that the opening message has
    // gone out, so a second call in that state sends nothing.
    if (m_d->state == 2 || !m_d->owner || !m_d->transport)
      return;
    // Set before the send, because processConnectResponse accepts an answer in state 2 only.
    m_d->state = 2;
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, m_d->owner->statistics(), m_d->protocolVersion);
    // The key is written first, ahead of the connect or reconnect message in the same bundle.
    MessageHandShakeInitKey key;
    key.key = handShakeInitKey();
    key.write(writer);
    if (m_d->reconnect)
    {
      MessageHandShakeReconnect reconnect;
      // The token comes from the owner, since this handler's own reconnectToken is empty until
      // processSetToken fills it.
      reconnect.token = m_d->owner->reconnectToken();
      reconnect.write(writer);
    }
    else
    {
      MessageHandShakeConnect connect;
      connect.protocols = supportedProtocols();
      connect.write(writer);
    }
    send(*m_d->transport, bundle);
  }

  // A connected transport triggers the opening message. A failed or closed one is reported
  // whatever state the handshake has reached, so the owner may hear of it after an earlier result.
  // Other transport states are ignored.
  void ClientHandShakeHandler::transportStateChanged()
  {
    if (!m_d->owner || !m_d->transport)
      return;
    const auto state = m_d->transport->state();
    if (state == Brisko::TransportManager::STATE_CONNECTED)
      sendConnect();
    else if (state == Brisko::TransportManager::STATE_FAILED || state == Brisko::TransportManager::STATE_CLOSED)
    {
      const bool protocol = m_d->transport->protocolFailure();
      m_d->state = protocol ? 5 : 4;
      report(protocol ? ProtocolFailure : ConnectionFailed, m_d->transport->errorString());
    }
  }

  void ClientHandShakeHandler::timedOut()
  {
    // The handler does not stop its timer when a result is known, so a timeout that comes after
    // success or failure is dropped here. In state 0 or 2 it ends the handshake.
    if (m_d->state == 3 || m_d->state == 4 || m_d->state == 5)
      return;
    m_d->state = 4;
    report(ConnectionFailed, QStringLiteral("Connection timed out"));
  }

  // Flags of 0 with an empty text mean success. After clearOwner nobody is told, although the
  // callers have still set the state.
  void ClientHandShakeHandler::report(int flags, const QString& text)
  {
    if (m_d->owner)
      m_d->owner->handShakeFinished(this, flags, text);
  }

  void ClientHandShakeHandler::receiveData(int stream, const QByteArray& data)
  {
    if (!m_d->owner)
      return;
    if (stream != 0)
      Torvik::Trace::fatal("ClientHandShakeHandler::receiveData # wrong data class %d", stream);
    // The owner may close (and drop this handler) inside a step.
    auto self = shared_from_this();
    const Wendrel::BundleCore bundle(data);
    MessageReader reader(bundle, m_d->owner->statistics(), m_d->protocolVersion);
    uint32_t previous = 0;
    int count = 0;
    try
    {
      // A bundle may hold several messages, which are handled in order. The owner is tested on
      // each round because a step can lead to clearOwner, and the rest of the bundle is then
      // dropped.
      while (!reader.atEnd() && m_d->owner)
      {
        const uint32_t type = reader.readMessageType();
        std::unique_ptr<ClientHandShakeAction> action = m_d->factory.create(type);
        if (!action)
        {
          Torvik::Trace::error("ActionFactory::addActionsToList # Missing factory %d (%s) at %u after %d (%d)",
                               int(type), messageTypeName(type), unsigned(reader.pos()), int(previous), count);
          throw std::invalid_argument("ActionFactory::addActionsToList # Missing factory");
        }
        action->read(reader);
        // Each message is performed before the next one is read, because its effect may change how
        // the next must be read.
        action->performOnHandler(*this);
        // The connect response may select another protocol version, and the messages behind it in
        // the same bundle must be read with that one.
        reader.setProtocolVersion(m_d->protocolVersion);
        previous = type;
        ++count;
      }
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("ClientHandShakeHandler::receiveData # %u # Caught exception %s",
                           m_d->owner ? m_d->owner->connectionId() : 0u, error.what());
      // The step that threw may have detached the owner first.
      if (m_d->owner)
        m_d->owner->stopAfterError(
          QStringLiteral("Problem in hand shake handler: %1").arg(QString::fromUtf8(error.what())));
    }
  }

  void ClientHandShakeHandler::processConnectResponse(const MessageHandShakeConnectResponse& message)
  {
    // Kept before the result is judged, so the version and id of a refusing server can be read as
    // well.
    m_d->serverVersion = Torvik::VersionString(QString::fromUtf8(message.serverVersion));
    m_d->serverId = QString::fromUtf8(message.serverId);
    const QByteArray peer = m_d->transport ? m_d->transport->peerAddress() : QByteArray();
    const bool quiet = Brisko::TransportManager::hasConnectionFailure(peer);
    if (m_d->state != 2)
    {
      // Copied before it is overwritten, so the text names the old state: a response in state 3
      // reports "Connection has wrong internal state: 3".
      const int state = m_d->state;
      m_d->state = 4;
      report(HandshakeError, QStringLiteral("Connection has wrong internal state: %1").arg(state));
      return;
    }
    // A reconnect is settled by this one answer, without stages, credentials or a new token. Any
    // result other than ResultReconnected counts as a refusal.
    if (m_d->reconnect)
    {
      if (message.result == MessageHandShakeConnectResponse::ResultReconnected)
      {
        if (!quiet)
          Torvik::Trace::info("Reconnected to server at %s", peer.constData());
        m_d->state = 3;
        report(0, QString());
      }
      else
      {
        if (!quiet)
          Torvik::Trace::info("Reconnecting to server at %s failed", peer.constData());
        m_d->state = 5;
        report(ReconnectRefused, message.message);
      }
      return;
    }
    if (message.result == MessageHandShakeConnectResponse::ResultAccepted)
    {
      // The owner decides whether the server's protocol is usable; without an owner it counts as
      // not selected.
      const bool selected = m_d->owner && m_d->owner->selectProtocol(message.protocol);
      // The handler works with its own copy of the version, so it must follow the owner's before
      // the next message is written or read.
      if (selected)
        m_d->protocolVersion = m_d->owner->protocolVersion();
      if (!message.serverVersion.isEmpty() && !quiet)
        Torvik::Trace::info("Server %s version is %s", peer.constData(), message.serverVersion.constData());
      if (selected)
      {
        // The state stays 2 and nothing is reported: credentials and token are still to come.
        m_d->stages |= StageConnectAccepted;
        return;
      }
      m_d->state = 4;
      report(HandshakeError, QStringLiteral("Server did not approve any protocol versions"));
      return;
    }
    const QString text =
      message.message.isEmpty() ? QStringLiteral("Connection refused by the server") : message.message;
    Torvik::Trace::error("Handshake with server at %s failed: %s", peer.constData(), text.toUtf8().constData());
    if (!message.serverVersion.isEmpty())
      Torvik::Trace::info("Server %s version is %s", peer.constData(), message.serverVersion.constData());
    m_d->state = 5;
    report(ProtocolFailure, text);
  }

  void ClientHandShakeHandler::processConfig(const MessageHandShakeConfig& message)
  {
    if (m_d->owner)
      m_d->owner->setServerConfig(message.config);
    // The config is handed over in any state, but the migrations list is sent only while the
    // handshake is still open.
    if (m_d->state == 2)
      sendMigrationsList();
  }

  void ClientHandShakeHandler::sendMigrationsList()
  {
    if (!m_d->owner || !m_d->transport)
      return;
    MessageFabrelMigrationsList list;
    // Without a manager the list still goes out, only empty.
    if (auto manager = m_d->owner->manager())
    {
      const auto versions = manager->moduleVersions();
      for (auto it = versions.constBegin(); it != versions.constEnd(); ++it)
        list.migrations.insert(it.key(), int32_t(it.value()));
    }
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, m_d->owner->statistics(), m_d->protocolVersion);
    list.write(writer);
    send(*m_d->transport, bundle);
  }

  void ClientHandShakeHandler::sendCredentials(uint32_t connectionId)
  {
    // Returning here leaves StageCredentialsSent unset, so a token that comes later ends the
    // handshake as incomplete.
    if (!m_d->owner || !m_d->transport || m_d->protocolVersion == 0)
      return;
    m_d->connectionId = connectionId;
    m_d->stages |= StageCredentialsSent;
    m_d->owner->setConnectionId(connectionId);
    MessageHandShakeCredentialsSend credentials;
    credentials.connectionPassword = m_d->owner->connectionPassword();
    credentials.credentials = m_d->owner->credentials();
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, m_d->owner->statistics(), m_d->protocolVersion);
    credentials.write(writer);
    send(*m_d->transport, bundle);
  }

  void ClientHandShakeHandler::processCredentialsResponse(const MessageHandShakeCredentialsResponse& message)
  {
    if (message.result == MessageHandShakeCredentialsResponse::ResultSuccess)
    {
      // Success is only noted, along with the user's data; the handshake ends when the token
      // comes.
      m_d->stages |= StageCredentialsAccepted;
      m_d->userId = message.userId;
      m_d->username = message.username;
      m_d->tokenHash = message.tokenHash;
      return;
    }
    // Stands for every failure that is not singled out below.
    int flag = CredentialsError;
    if (message.result == MessageHandShakeCredentialsResponse::ResultInvalidRequest)
      flag = InvalidCredentials;
    else if (message.result == MessageHandShakeCredentialsResponse::ResultPermissionDenied)
      flag = PermissionDenied;
    else if (message.result == MessageHandShakeCredentialsResponse::ResultUserBlocked)
      flag = UserBlocked;
    m_d->state = 5;
    report(flag, message.message);
  }

  void ClientHandShakeHandler::processSetToken(const MessageHandShakeSetToken& message)
  {
    m_d->reconnectToken = message.token;
    m_d->stages |= StageTokenReceived;
    // The token has to be the last step, because whatever is missing when it comes counts as a
    // failure. With StageCredentialsSent missing, for example, the sum is 1 + 8 + 2 = 11 and not
    // 15, and the handshake ends in state 4.
    if (m_d->stages == StageAll)
    {
      m_d->state = 3;
      report(0, QString());
      return;
    }
    m_d->state = 4;
    report(HandshakeError, QStringLiteral("Hand shake should be ready but some stage didn't complete"));
  }

  void ClientHandShakeHandler::processShutdown(const QString& reason)
  {
    // Goes straight to the owner and not through report, and leaves the handshake state as it is.
    if (m_d->owner)
      m_d->owner->stopAfterError(reason);
  }

  // From here on no result is reported, and receiveData ignores new data and leaves a loop that is
  // running.
  void ClientHandShakeHandler::clearOwner() { m_d->owner = nullptr; }
  int ClientHandShakeHandler::state() const { return m_d->state; }
  bool ClientHandShakeHandler::isReconnect() const { return m_d->reconnect; }
  // Only kept here for the caller; no step of the handshake depends on it.
  bool ClientHandShakeHandler::isResultTaken() const { return m_d->resultTaken; }
  void ClientHandShakeHandler::setResultTaken() { m_d->resultTaken = true; }
  const Torvik::VersionString& ClientHandShakeHandler::serverVersion() const { return m_d->serverVersion; }
  const QString& ClientHandShakeHandler::serverId() const { return m_d->serverId; }
  int ClientHandShakeHandler::userId() const { return m_d->userId; }
  const QString& ClientHandShakeHandler::username() const { return m_d->username; }
  const QString& ClientHandShakeHandler::tokenHash() const { return m_d->tokenHash; }
  const QByteArray& ClientHandShakeHandler::reconnectToken() const { return m_d->reconnectToken; }
  uint32_t ClientHandShakeHandler::connectionId() const { return m_d->connectionId; }
  std::shared_ptr<Brisko::TransportManager> ClientHandShakeHandler::transport() const { return m_d->transport; }
  uint32_t ClientHandShakeHandler::protocolVersion() const { return m_d->protocolVersion; }
  // Applies to messages written from now on; a bundle that is being read picks it up after the
  // current step.
  void ClientHandShakeHandler::setProtocolVersion(uint32_t version) { m_d->protocolVersion = version; }
} // namespace Tandel
