/*
 * Runs the server side of one client's handshake as a state machine on stream 0: the init key,
 * then the connect message with the choice of a protocol, then the credentials; a reconnect
 * instead hands the transport to an existing connection. receiveData decodes a bundle into actions
 * and performs them in order on the handler, whose methods advance the state, write answers
 * through one shared writer and report the end to the HandShakeEngine. The credential check may
 * finish later, so its continuation and the deadline timer test the state before they act. A
 * refusal table and a time-out counter, shared by the handlers of the process on the main thread,
 * keep the log short.
 */
#include <Tandel/server/ServerHandShakeHandler.hpp>

#include <Tandel/base/RefusalThrottle.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/Action.hpp>
#include <Tandel/base/BCrypt.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/MemTracker.hpp>
#include <Tandel/base/ObjectFactoryT.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/HandShakeEngine.hpp>
#include <Tandel/server/ReconnectableConnection.hpp>
#include <Tandel/sync/ClientConnection.hpp>

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>
#include <Torvik/platform/VersionString.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QTimer>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Tandel
{
  namespace
  {
    // Raised by the constructor and lowered by the destructor; atomic, so totalHandlerCount()
    // reads it without a lock.
    std::atomic<int> s_handlerCount{0};

    /// Identical refusals from one peer are logged once per this window.
    constexpr double REFUSAL_LOG_WINDOW_SECONDS = 60.0;
    /// Entries of the refusal table older than this go when a handler ends.
    constexpr double REFUSAL_ENTRY_LIFETIME_SECONDS = 86400.0;

    /// One peer's last logged refusal, so that a client retrying with bad
    /// credentials does not flood the log.
    struct RefusalEntry
    {
      // When this peer's last line was written. Suppressed repeats leave it alone, so a steady
      // stream of them still yields a line once per window.
      std::chrono::steady_clock::time_point time;
      // Repeats swallowed since that line. The next line with the same text reports the number.
      int suppressed = 0;
      // The text of that line; a refusal is a repeat when its text equals this one.
      QString text;
    };

    /// Process-wide, used on the main thread only.
    QHash<QByteArray, RefusalEntry>& refusalTable()
    {
      // Keyed by the transport's peer address. logRefusal adds the entries and the handlers'
      // destructor ages them out.
      static QHash<QByteArray, RefusalEntry> table;
      return table;
    }

    // Measured on the steady clock, so a change of the system time neither prolongs a log window
    // nor ages an entry early.
    double secondsSince(std::chrono::steady_clock::time_point time)
    {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - time).count();
    }

    /// Equality of two secrets in time that depends on neither their
    /// contents nor their lengths: the fixed-size digests are compared.
    bool secretsEqual(const QString& a, const QString& b)
    {
      const QByteArray da = QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256);
      const QByteArray db = QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
      return BCrypt::constantTimeEquals(da, db);
    }

    // Recognises an in-process peer by the type of its transport, not by anything the peer sends.
    // checkCredentials asks such a peer for no connection password.
    bool isInProcess(const Brisko::TransportManager& transport)
    {
      return dynamic_cast<const Brisko::TransportManagerThreadToThread*>(&transport) != nullptr;
    }

    // -----------------------------------------------------------------
    // The server's handshake actions: one per message the client may send.

    class ServerHandShakeAction : public Action
    {
    public:
      /// False makes the handshake fail.
      virtual bool performOnHandler(ServerHandShakeHandler& handler) = 0;
    };

    // Performs the first step of the handshake. On a wrong key initKeyReceived has failed the
    // handshake with an immediate close, and the false returned here keeps the rest of the bundle
    // from being performed.
    class ServerActionHandShakeInitKey : public ActionT<MessageHandShakeInitKey, ServerHandShakeAction>
    {
    public:
      bool performOnHandler(ServerHandShakeHandler& handler) override
      {
        const QByteArray expected = handShakeInitKey();
        const bool equal = BCrypt::constantTimeEquals(m_message.key, expected);
        handler.initKeyReceived(equal);
        return equal;
      }
    };

    class ServerActionHandShakeConnect : public ActionT<MessageHandShakeConnect, ServerHandShakeAction>
    {
    public:
      bool performOnHandler(ServerHandShakeHandler& handler) override
      {
        handler.processHandShakeConnect(m_message);
        // Refusals are dealt with inside processHandShakeConnect, which fails the handshake
        // itself; a false here would make receiveData fail it once more.
        return true;
      }
    };

    class ServerActionHandShakeReconnect : public ActionT<MessageHandShakeReconnect, ServerHandShakeAction>
    {
    public:
      bool performOnHandler(ServerHandShakeHandler& handler) override
      {
        handler.reconnectReceived(m_message);
        return true;
      }
    };

    class ServerActionHandShakeCredentialsSend : public ActionT<MessageHandShakeCredentialsSend, ServerHandShakeAction>
    {
    public:
      // False means that the server or the transport is gone. Refused credentials still give true
      // here, as their refusal goes through logRefusal, possibly long after this call.
      bool performOnHandler(ServerHandShakeHandler& handler) override { return handler.credentialsReceived(m_message); }
    };

    class ServerActionFabrelMigrationsList : public ActionT<MessageFabrelMigrationsList, ServerHandShakeAction>
    {
    public:
      bool performOnHandler(ServerHandShakeHandler& handler) override
      {
        handler.migrationListsReceived(m_message.migrations);
        return true;
      }
    };

    // Maps a message type to the action that decodes and performs it. receiveData rejects a bundle
    // holding a type that is not registered here, so a new client message needs both an action
    // class and a line in this constructor.
    class HandShakeActionFactory : public ObjectFactoryT<uint32_t, ServerHandShakeAction>
    {
    public:
      HandShakeActionFactory()
      {
        registerType<ServerActionHandShakeInitKey>(MESSAGE_HAND_SHAKE_INIT_KEY);
        registerType<ServerActionHandShakeConnect>(MESSAGE_HAND_SHAKE_CONNECT);
        registerType<ServerActionHandShakeReconnect>(MESSAGE_HAND_SHAKE_RECONNECT);
        registerType<ServerActionHandShakeCredentialsSend>(MESSAGE_HAND_SHAKE_CREDENTIALS_SEND);
        registerType<ServerActionFabrelMigrationsList>(MESSAGE_FABREL_MIGRATIONS_LIST);
      }
    };

    /// Handshakes that ended at their deadline without a word from the
    /// client (port checks, silent scanners): the first of an episode is
    /// logged with its state, those after it are counted. The count is
    /// written, once a 10 s window has passed, by the next handshake that
    /// starts or times out: one line with the window's count while they go
    /// on, and one with the episode's total once a window saw none. No
    /// timer of its own: the main thread's event loop is woken by nothing
    /// else. Main thread only.
    struct TimedOutHandshakes
    {
      using Clock = std::chrono::steady_clock;
      // Two log texts below spell out the 10 s, so they must change together with this value.
      static constexpr auto window = std::chrono::seconds(10);

      // True from the first time-out until a window without a further one has been closed.
      bool open = false;
      Clock::time_point windowStart;
      // Time-outs of the current window, without the one that opened the episode, since that one
      // has a line of its own.
      int64_t inWindow = 0;
      // Includes the opening time-out, so 1 means that there is nothing to report beyond the line
      // already written.
      int64_t inEpisode = 0;

      static TimedOutHandshakes& instance()
      {
        static TimedOutHandshakes counts;
        return counts;
      }

      void count(uint32_t connectionId, int state)
      {
        // Passed windows are closed first. Otherwise a time-out after a quiet spell would be
        // counted into the old episode instead of opening a new one with its own line.
        flushIfDue();
        if (open)
        {
          ++inWindow;
          ++inEpisode;
          return;
        }
        open = true;
        windowStart = Clock::now();
        inWindow = 0;
        inEpisode = 1;
        Torvik::Trace::warning("ServerHandShakeHandler::deadline # %u # Handshake did not complete in time (state %d); "
                               "the next ones are counted, one line every 10 s",
                               connectionId, state);
      }

      /// Writes the count of each window that has passed.
      void flushIfDue()
      {
        const Clock::time_point now = Clock::now();
        // Takes at most two passes, because the first one leaves the count at zero. Example: five
        // more time-outs follow the opening one, and the next call comes 35 s after windowStart.
        // The first pass logs 5 more and moves the start to 10 s; the second finds 25 s passed and
        // a count of zero, logs 6 in total and closes the episode.
        while (open && now - windowStart >= window)
        {
          if (inWindow == 0)
          {
            // A lone time-out was logged in full when it came, so its episode ends without a line.
            if (inEpisode > 1)
              Torvik::Trace::info("ServerHandShakeHandler::deadline # Handshakes that did not complete in time: "
                                  "episode over, %lld in total",
                                  static_cast<long long>(inEpisode));
            open = false;
            return;
          }
          Torvik::Trace::warning(
            "ServerHandShakeHandler::deadline # Handshakes that did not complete in time: %lld more in the last 10 s",
            static_cast<long long>(std::exchange(inWindow, 0)));
          // Moves on by one window rather than to the present, so that the next pass can see
          // whether a whole quiet window has followed.
          windowStart += window;
        }
      }
    };

    /// The factory holds no state after construction; one serves every handler.
    const HandShakeActionFactory& actionFactory()
    {
      static const HandShakeActionFactory factory;
      return factory;
    }
  } // namespace

  // The handler's state and its one outgoing buffer. The answers share the writer and the bundle,
  // so each method that builds one rewinds the writer first; otherwise the previous answer would
  // still be in the packet.
  class ServerHandShakeHandler::D
  {
  public:
    QString failureReason;
    // Weak, so that a handshake under way does not keep the engine alive.
    std::weak_ptr<HandShakeEngine> server;
    std::shared_ptr<MessageStatistics> statistics = std::make_shared<MessageStatistics>();
    Wendrel::BundleCore bundle;
    // Declared after the statistics and the bundle because its initializer uses both, and members
    // are initialized in the order of their declaration. The version 0 holds until selectProtocol
    // sets the negotiated one.
    MessageWriter writer{bundle, statistics.get(), 0};
    // Goes from StateNew through StateInitKeyAccepted and StateConnectAccepted to StateSucceeded.
    // A reconnect sets StateSucceeded directly, and fail() sets StateFailed from whatever state it
    // finds.
    State state = StateNew;
    std::weak_ptr<Brisko::TransportManager> transport;
    uint32_t connectionId = 0;
    QByteArray reconnectToken;
    bool flag = false;
    // Not owned. While it is set it must point to a living connection, since selectProtocol and
    // receiveData call through it.
    ClientConnection* clientConnection = nullptr;
    // 0 until selectProtocol accepts one of the client's protocols.
    uint32_t protocolVersion = 0;
    QMap<QByteArray, int32_t> clientMigrationLists;
    MemTracker memTracker{"ServerHandShakeHandler"};
    // -1 while no listener is registered, as when the handler was built without a transport.
    int stateListenerId = -1;
    /// Refuses the handshake when it has neither succeeded nor failed in time.
    QTimer deadline;
    /// The refusal about to be sent was logged by its episode's count.
    bool refusalCounted = false;

    /// Queues the bundle on stream 0; nothing when the transport is gone.
    void sendBundle()
    {
      if (auto t = transport.lock())
        t->addDataToWriteStream(0, bundle.packet());
    }

    /// Checks the credentials and answers; nothing when the handshake has
    /// ended meanwhile. `testsSecret`: a refusal counts against the address.
    void runCheck(const MessageHandShakeCredentialsSend& message,
                  const std::shared_ptr<Brisko::TransportManager>& transport, bool testsSecret);

    /// The throttle's subject of the secret a handshake tests: the access
    /// token's key, or the connection password when it brings no token.
    [[nodiscard]] static QByteArray secretSubject(const MessageHandShakeCredentialsSend& message)
    {
      // credentialsReceived reserves the wait and runCheck notes the refusal under this subject.
      // Both derive it here from the same message, so that a refusal lengthens the waits of the
      // secret that was tried.
      return message.credentials.isEmpty() ? QByteArrayLiteral("connection password")
                                           : RefusalThrottle::tokenKey(message.credentials);
    }

    // Set by the constructor; runCheck needs it to reach checkCredentials and to take a shared_ptr
    // to the handler.
    ServerHandShakeHandler* owner = nullptr;
  };

  // The handler must be owned by a shared_ptr, because later steps call shared_from_this(). The
  // constructor listens for the transport's state but does not make itself the receiver of stream
  // 0.
  ServerHandShakeHandler::ServerHandShakeHandler(const std::shared_ptr<HandShakeEngine>& server,
                                                 const std::shared_ptr<Brisko::TransportManager>& transport,
                                                 uint32_t connectionId, bool flag)
    : d(std::make_unique<D>())
  {
    d->owner = this;
    d->server = server;
    d->transport = transport;
    d->connectionId = connectionId;
    d->flag = flag;
    ++s_handlerCount;

    if (transport)
    {
      // The listener only holds this handler's raw pointer: the destructor
      // removes it before the handler goes.
      d->stateListenerId = transport->eventAddListener("state-changed", [this] {
        // Looked up through the weak pointer: a shared one captured here would let the transport's
        // own listener keep the transport alive.
        const auto t = d->transport.lock();
        if (!t || t->state() == Brisko::TransportManager::STATE_FAILED ||
            t->state() == Brisko::TransportManager::STATE_CLOSED)
          fail(false);
      });
    }

    d->deadline.setSingleShot(true);
    QObject::connect(&d->deadline, &QTimer::timeout, [this] {
      // A handshake that has ended was answered already and must not get a second refusal.
      if (d->state == StateSucceeded || d->state == StateFailed)
        return;
      // The time-out is counted before the refusal, since refusing changes the state that the log
      // line shows.
      TimedOutHandshakes::instance().count(d->connectionId, int(d->state));
      const auto t = d->transport.lock();
      // The refusal has to be the message the client is waiting for: a credentials response once
      // its connect message was accepted, a connect response before that.
      if (d->state == StateConnectAccepted && t)
        logRefusal(MessageHandShakeCredentialsResponse::ResultInternalError, t, QStringLiteral("Handshake timed out"));
      else if (t)
      {
        // Counted above: the refusal adds no line of its own.
        d->refusalCounted = true;
        sendConnectionRefusal(QStringLiteral("Handshake timed out"));
      }
      else
        fail(true);
    });
    // The time runs from construction; setDeadlineMs() may replace or stop it afterwards.
    d->deadline.start(DEFAULT_DEADLINE_MS);
    TimedOutHandshakes::instance().flushIfDue();
  }

  ServerHandShakeHandler::~ServerHandShakeHandler()
  {
    auto& table = refusalTable();
    for (auto it = table.begin(); it != table.end();)
    {
      // The age runs from the peer's last logged line, not from its last refusal, as suppressed
      // repeats do not renew the time.
      if (secondsSince(it->time) > REFUSAL_ENTRY_LIFETIME_SECONDS)
        it = table.erase(it);
      else
        ++it;
    }
    if (const auto t = d->transport.lock())
    {
      if (d->stateListenerId >= 0)
        t->eventRemoveListener(d->stateListenerId);
      // Another receiver may hold stream 0 by now; clearing the stream without this test would cut
      // that one off.
      if (t->receiver(0) == this)
        t->setReceiver(0, nullptr);
    }
    --s_handlerCount;
  }

  int ServerHandShakeHandler::totalHandlerCount() { return s_handlerCount.load(); }

  // Zero or a negative value switches the deadline off. A positive one counts from this call, not
  // from the start of the handshake.
  void ServerHandShakeHandler::setDeadlineMs(int milliseconds)
  {
    if (milliseconds <= 0)
    {
      d->deadline.stop();
      return;
    }
    d->deadline.start(milliseconds);
  }

  // Works in two passes: the whole bundle is decoded before the first action is performed. A
  // malformed or unknown message at its end therefore keeps the messages before it from taking
  // effect, and the handshake fails.
  void ServerHandShakeHandler::receiveData(int stream, const QByteArray& data)
  {
    // Keeps this handler alive even when a step makes the server drop it.
    const std::shared_ptr<ServerHandShakeHandler> keepAlive = weak_from_this().lock();
    // Without a server there is nobody to report to, so the data is dropped.
    if (d->server.expired())
      return;
    if (stream != 0)
    {
      d->failureReason = QStringLiteral("ServerHandShakeReceiver::initKeyReceived # Wrong data class: %1").arg(stream);
      Torvik::Trace::error("ServerHandShakeHandler::receiveData # %u # %s", d->connectionId,
                           d->failureReason.toUtf8().constData());
      fail(true);
      return;
    }

    try
    {
      const Wendrel::BundleCore bundle(data);
      // The whole bundle is decoded with the version known before it. A connect message changes
      // the version when it is performed, which matters from the next bundle on.
      MessageReader reader(bundle, d->statistics.get(), d->protocolVersion);
      std::vector<std::unique_ptr<ServerHandShakeAction>> actions;
      uint32_t previous = MESSAGE_NONE;
      while (!reader.atEnd())
      {
        // Taken before the type is read, so that an error names the start of the message.
        const uint32_t position = reader.pos();
        const MessageType type = reader.readMessageType();
        auto action = actionFactory().create(type);
        if (!action)
        {
          // The type before it is logged too, since a message decoded to the wrong length shows up
          // as an unknown type at the next position.
          Torvik::Trace::error("ActionFactory::addActionsToList # Missing factory %d (%s) at %u after %d (%d)",
                               int(type), messageTypeName(type), position, int(actions.size()), int(previous));
          throw std::invalid_argument("ActionFactory::addActionsToList # Missing factory");
        }
        action->read(reader);
        actions.push_back(std::move(action));
        previous = type;
      }
      for (auto& action : actions)
      {
        // A false drops the rest of the bundle. The connect and reconnect actions return true even
        // after they refused the client, so the actions behind them still run.
        if (!action->performOnHandler(*this))
        {
          fail(false);
          break;
        }
      }
    }
    catch (const std::exception& error)
    {
      // An error text may quote bytes that the client sent, so it is escaped before it reaches the
      // log.
      Torvik::Trace::error("ServerHandShakeHandler::receiveData # Caught exception %s",
                           Torvik::Trace::escapedPeerText(QByteArray(error.what())).constData());
      // Set before fail(), which hands this handler to the server: failureReason() then already
      // tells why.
      d->failureReason = QString::fromUtf8(error.what());
      fail(false);
      // A connection attached to this handshake cannot go on without it and is stopped with the
      // same reason.
      if (d->clientConnection)
        d->clientConnection->stopAfterError(
          QStringLiteral("Problem in handshake handler: %1").arg(QString::fromUtf8(error.what())));
    }
  }

  void ServerHandShakeHandler::initKeyReceived(bool equal)
  {
    if (!equal)
    {
      d->failureReason = QStringLiteral("Wrong init key received");
      Torvik::Trace::error("ServerHandShakeHandler::initKeyReceived # %u # Wrong init key received", d->connectionId);
      fail(true);
      return;
    }
    // The key is accepted once: a second key message finds a later state and fails the handshake.
    if (d->state != StateNew)
    {
      d->failureReason =
        QStringLiteral("ServerHandShakeHandler::initKeyReceived # Wrong internal state %1").arg(int(d->state));
      fail(true);
      return;
    }
    d->state = StateInitKeyAccepted;
  }

  // Accepts the client's connect message once the init key has been accepted, chooses the protocol
  // and answers. Each way out that does not accept the client fails the handshake here, so the
  // caller gets no result.
  void ServerHandShakeHandler::processHandShakeConnect(const MessageHandShakeConnect& message)
  {
    if (d->transport.expired())
    {
      d->failureReason = QStringLiteral("No transport");
      fail(true);
      return;
    }
    if (d->state != StateInitKeyAccepted)
    {
      d->failureReason =
        QStringLiteral("ServerHandShakeHandler::processHandShakeConnect # Wrong internal state %1").arg(int(d->state));
      Torvik::Trace::error("%s", d->failureReason.toUtf8().constData());
      fail(false);
      return;
    }
    if (d->server.expired())
      Torvik::Trace::fatal("ServerHandShakeHandler::processHandShakeConnect # Server has been deleted!");
    // A server still starting cannot serve the client: it says so at once
    // instead of leaving the handshake open until the start ends.
    if (const QString refusal = d->server.lock()->handShakeRefusal(); !refusal.isEmpty())
    {
      sendConnectionRefusal(refusal);
      return;
    }
    // The refusal further down quotes the first protocol of the client, which an empty list does
    // not have.
    if (message.protocols.isEmpty())
    {
      sendConnectionRefusal(QStringLiteral("Empty protocol list from client"));
      return;
    }

    d->protocolVersion = 0;
    QByteArray selected;
    // The client's order decides, not the server's: if the client offers X, Y and Z and the server
    // supports Z and Y, then Y is taken.
    for (const QByteArray& protocol : message.protocols)
    {
      if (selectProtocol(protocol))
      {
        selected = protocol;
        break;
      }
    }
    if (selected.isEmpty())
    {
      // The list is empty when the server is gone or its version is lower than that of each known
      // protocol, hence the test before first(). The texts then show no version.
      const QList<QByteArray> ours = supportedProtocols();
      const QByteArray oursFirst = ours.isEmpty() ? QByteArray() : ours.first();
      Torvik::Trace::error(
        "ServerHandShakeHandler::processHandShakeConnect # Client connection refused, too old client (%s < %s)",
        Torvik::Trace::escapedPeerText(message.protocols.first()).constData(), oursFirst.constData());
      sendConnectionRefusal(
        QStringLiteral("Your client only supports protocol %1, while this server requires version %2")
          .arg(QString::fromUtf8(message.protocols.first()), QString::fromUtf8(oursFirst)));
      return;
    }
    // Set before the answer is written, because sendConnectResponse may fail the handshake;
    // setting it afterwards would overwrite StateFailed.
    d->state = StateConnectAccepted;
    sendConnectResponse(selected);
  }

  // The known protocols that this server's version covers, in their given order. A server of
  // version 2.1.0 offers 2.1.0 and 2.0.0 but leaves out 2.2.0. The first entry is the one a
  // refusal names as required.
  QList<QByteArray> ServerHandShakeHandler::supportedProtocols() const
  {
    const auto server = d->server.lock();
    if (!server)
      return {};
    const Torvik::VersionString serverVersion = server->serverVersion();
    QList<QByteArray> out;
    // Qualified on purpose: the bare name would find this member function and recurse.
    for (const QByteArray& protocol : Tandel::supportedProtocols())
    {
      if (serverVersion >= Torvik::VersionString(QString::fromLatin1(protocol)))
        out.append(protocol);
    }
    return out;
  }

  // Matches the exact bytes of the name. A match makes the version known to the next reader, the
  // writer and the attached connection; without one nothing changes.
  bool ServerHandShakeHandler::selectProtocol(const QByteArray& protocol)
  {
    for (const QByteArray& ours : supportedProtocols())
    {
      if (ours != protocol)
        continue;
      d->protocolVersion = protocolVersionFromString(QString::fromLatin1(protocol));
      // Must happen before the connect answer is written, which the client decodes with the
      // protocol it names.
      d->writer.setProtocolVersion(d->protocolVersion);
      if (d->clientConnection)
        d->clientConnection->setProtocolVersion(d->protocolVersion);
      return true;
    }
    return false;
  }

  // Accepts the client with one packet that holds the answer, the shared configuration and the
  // connection id, in this order.
  void ServerHandShakeHandler::sendConnectResponse(const QByteArray& protocol)
  {
    const auto server = d->server.lock();
    if (d->transport.expired() || !server)
    {
      d->failureReason = QStringLiteral("No transport");
      fail(true);
      return;
    }
    // Created now but held back: the client receives it from handShakeSucceeded, after its
    // credentials were accepted.
    d->reconnectToken = generateUuid();
    d->writer.rewind();

    MessageHandShakeConnectResponse response;
    response.result = MessageHandShakeConnectResponse::ResultAccepted;
    response.protocol = protocol;
    response.serverVersion = server->serverVersion().str().toUtf8();
    response.serverId = server->serverId().toUtf8();
    response.serverName = server->settings().serverName();
    response.write(d->writer);

    MessageHandShakeConfig config;
    config.config = server->settings().sharedConfig();
    config.write(d->writer);

    MessageHandShakeSetConnectionId id;
    id.connectionId = d->connectionId;
    id.write(d->writer);
    d->sendBundle();
  }

  void ServerHandShakeHandler::sendConnectionRefusal(const QString& reason)
  {
    // The exchange clears the mark as it reads it, so the mark silences one line, that of a
    // time-out which TimedOutHandshakes has counted.
    if (!std::exchange(d->refusalCounted, false))
      Torvik::Trace::error("ServerHandShakeHandler::sendConnectionRefusal # %s",
                           Torvik::Trace::escapedPeerText(reason).constData());
    d->failureReason = reason;
    d->writer.rewind();
    MessageHandShakeConnectResponse response;
    response.result = MessageHandShakeConnectResponse::ResultRefused;
    response.message = reason;
    response.write(d->writer);
    d->sendBundle();
    // Does not ask for an immediate close, as the refusal queued above still has to go out.
    fail(false);
  }

  // Moves this handler's transport to the connection that the token names, then retires the
  // handler. The server's handShakeSucceeded is not called, as no new connection comes of it.
  void ServerHandShakeHandler::reconnectReceived(const MessageHandShakeReconnect& message)
  {
    const auto transport = d->transport.lock();
    if (!transport)
    {
      d->failureReason = QStringLiteral("No transport");
      fail(true);
      return;
    }
    const auto server = d->server.lock();
    if (!server)
      Torvik::Trace::fatal("ServerHandShakeHandler::reconnectReceived # Server has been deleted!");

    // Refused before the lookup; a token of exactly 10 bytes passes on to it.
    if (message.token.size() < 10)
    {
      sendConnectionRefusal(QStringLiteral("Token is too short"));
      return;
    }
    const std::shared_ptr<ReconnectableConnection> old = server->reconnectableConnection(message.token);
    if (!old)
    {
      sendConnectionRefusal(QStringLiteral("No old connection with matching token"));
      return;
    }
    if (!old->canReconnect())
    {
      sendConnectionRefusal(QStringLiteral("Old connection cannot reconnect"));
      return;
    }

    d->writer.rewind();
    MessageHandShakeConnectResponse response;
    response.result = MessageHandShakeConnectResponse::ResultReconnected;
    response.protocol = protocolVersionToString(old->protocolVersion()).toLatin1();
    response.serverVersion = server->serverVersion().str().toUtf8();
    response.serverId = server->serverId().toUtf8();
    response.serverName = server->settings().serverName();
    // The old connection's peer decodes the answer with its own version.
    d->writer.setProtocolVersion(old->protocolVersion());
    response.write(d->writer);
    // The packet is finished before the take-over because adoptTransport sends it itself, so
    // sendBundle is not used here.
    if (!old->adoptTransport(transport, d->bundle.packet()))
      return;
    // The deadline must stop with the success: the transport now serves the old connection, and a
    // late time-out would send a refusal over it.
    d->state = StateSucceeded;
    d->deadline.stop();
    // The old connection may have put its own receiver on stream 0 during the take-over; this
    // handler gives the stream up just while it still holds it.
    if (auto t = d->transport.lock(); t && t->receiver(0) == this)
      t->setReceiver(0, nullptr);
    // The last step, because the server lets go of this handler here.
    server->removeHandShakeHandler(shared_from_this());
  }

  void ServerHandShakeHandler::migrationListsReceived(const QMap<QByteArray, int32_t>& lists)
  {
    // A later message replaces the lists as a whole; they are not merged.
    d->clientMigrationLists = lists;
  }

  // Starts the check at once or after the throttle's wait. True means that the credentials were
  // taken in, not that they are valid.
  bool ServerHandShakeHandler::credentialsReceived(const MessageHandShakeCredentialsSend& message)
  {
    const auto server = d->server.lock();
    const auto transport = d->transport.lock();
    if (!server || !transport)
      return false;

    const std::shared_ptr<ServerHandShakeHandler> self = shared_from_this();
    // A check that tests a secret (an access token, the connection
    // password) waits once its address, or its address for that secret's
    // subject, has been refused too often, so that secrets cannot be
    // guessed at the speed of the server; the subject's own refusals (a
    // token prefix, the connection password) only space its checks a short
    // while for an address that has not failed against it, and the
    // server-wide count slows only addresses that guess themselves. It
    // waits but is always made: a valid secret gets through while someone
    // else guesses.
    RefusalThrottle* throttle = server->refusalThrottle();
    // True for a token, and for a remote peer when the server has a connection password. A guest
    // on a server without a password, or an in-process peer without a token, tests nothing: it
    // does not wait, and its refusals are not counted.
    const bool testsSecret = !message.credentials.isEmpty() ||
                             (!isInProcess(*transport) && !server->settings().connectionPassword().isEmpty());
    const QByteArray peer = transport->peerAddress();
    const int waitMs = throttle && testsSecret ? throttle->reserveSignIn(peer, d->secretSubject(message)) : 0;
    // An active deadline is put off by the wait: with 4 s left and a wait of 2 s it restarts at 6
    // s. A deadline that was switched off must stay off, and its remainingTime() of -1 would be no
    // base to add to.
    if (waitMs > 0)
    {
      // The wait does not count against the time the handshake has.
      if (d->deadline.isActive())
        d->deadline.start(d->deadline.remainingTime() + waitMs);
      // Held weakly, so that the wait does not prolong the life of a handshake that ended or of a
      // transport that closed meanwhile; the check is then skipped. The message is copied into the
      // timer's function, as the caller's one is gone by then.
      const std::weak_ptr<ServerHandShakeHandler> weak = self;
      const std::weak_ptr<Brisko::TransportManager> weakTransport = transport;
      QTimer::singleShot(waitMs, [weak, weakTransport, message] {
        const auto handler = weak.lock();
        const auto t = weakTransport.lock();
        if (handler && t)
          handler->d->runCheck(message, t, true);
      });
    }
    else
    {
      d->runCheck(message, transport, testsSecret);
    }

    // The handshake takes no further messages on this transport.
    if (transport->receiver(0) == this)
      transport->setReceiver(0, nullptr);
    // Messages behind the credentials in the same bundle, such as migration lists, are decoded
    // already and still performed.
    return true;
  }

  void ServerHandShakeHandler::D::runCheck(const MessageHandShakeCredentialsSend& message,
                                           const std::shared_ptr<Brisko::TransportManager>& transport, bool testsSecret)
  {
    const auto server = this->server.lock();
    if (!server || state == StateFailed || state == StateSucceeded)
      return;
    // Captured by the continuation, so the handler lives until the outcome is handled even if the
    // server drops it during the check.
    const std::shared_ptr<ServerHandShakeHandler> self = owner->shared_from_this();
    Async::Executor* executor = server->mainThreadExecutor().get();
    // Weak in the continuation, so that a slow check does not keep the engine alive.
    const std::weak_ptr<HandShakeEngine> weakServer = server;
    // Every outcome is answered: a check that fails in an unexpected way is
    // refused as an internal error rather than leaving the client waiting.
    owner->checkCredentials(message).via(executor).thenTry(
      [self, transport, weakServer, testsSecret, subject = secretSubject(message)](Async::Try<UserAndToken>&& result) {
        // Runs on the server's main-thread executor, wherever the check finished: the state, the
        // timer and the refusal table are used without locks.
        if (result.hasValue())
        {
          self->handShakeSucceeded(result.value());
          return;
        }
        const Async::ExceptionWrapper& error = result.exception();
        // These defaults serve an exception of a type not listed below: the client gets this
        // general text, and the details go to the log alone.
        int code = MessageHandShakeCredentialsResponse::ResultInternalError;
        QString text = QStringLiteral("Internal error while checking the credentials");
        // Must come before std::logic_error, its base class. In the other order a wrong connection
        // password would be answered as an internal error and would not count against the address.
        if (const auto* e = error.get_exception<std::invalid_argument>())
        {
          code = MessageHandShakeCredentialsResponse::ResultInvalidRequest;
          text = QString::fromUtf8(e->what());
        }
        else if (const auto* e = error.get_exception<std::logic_error>())
        {
          code = MessageHandShakeCredentialsResponse::ResultInternalError;
          text = QString::fromUtf8(e->what());
        }
        else if (const auto* e = error.get_exception<UserBlockedError>())
        {
          code = MessageHandShakeCredentialsResponse::ResultUserBlocked;
          text = QString::fromUtf8(e->what());
        }
        else if (const auto* e = error.get_exception<PermissionDeniedError>())
        {
          code = MessageHandShakeCredentialsResponse::ResultPermissionDenied;
          text = QString::fromUtf8(e->what());
        }
        else
        {
          Torvik::Trace::error("ServerHandShakeHandler::credentialsReceived # %u # Credential check failed: %s",
                               self->connectionId(),
                               Torvik::Trace::escapedPeerText(QByteArray::fromStdString(error.what())).constData());
        }
        // Refusals of the peer's secret count against its address; the
        // server's own faults do not.
        if (testsSecret && code != MessageHandShakeCredentialsResponse::ResultInternalError)
        {
          if (const auto engine = weakServer.lock(); engine && engine->refusalThrottle())
            engine->refusalThrottle()->noteSignInRefusal(transport->peerAddress(), subject);
        }
        // The refusal is counted before this call and whatever the state: logRefusal does nothing
        // once the handshake has ended, but the secret was tried all the same.
        self->logRefusal(code, transport, text);
      });
  }

  // Finds out who the peer is, in a fixed order: state, connection password, readiness of the
  // server, token, guest. Its own refusals are failed futures, and the type of their exception
  // picks the result code in runCheck.
  Async::Future<UserAndToken> ServerHandShakeHandler::checkCredentials(const MessageHandShakeCredentialsSend& message)
  {
    const auto server = d->server.lock();
    const auto transport = d->transport.lock();
    if (!server || !transport || d->state != StateConnectAccepted)
      return Async::makeFuture<UserAndToken>(std::logic_error("Protocol error. Server is not expecting credentials"));

    const bool inProcess = isInProcess(*transport);
    // An empty server password is no wildcard: a remote peer must then send an empty one as well.
    if (!inProcess && !secretsEqual(message.connectionPassword, server->settings().connectionPassword()))
      return Async::makeFuture<UserAndToken>(std::invalid_argument("Incorrect connection password"));

    if (!server->canCheckCredentials())
    {
      // Only an internal server, reached through its in-process transport,
      // admits its peer as the internal user; anything else without an
      // authentication handler (a server not started yet) is refused.
      if (!server->isInternalServer() || !inProcess || !server->hasUserServices())
        return Async::makeFuture<UserAndToken>(std::logic_error("Server is not ready to accept clients"));
      // The token stays at its default, as it does for a guest below; there is none to hand back.
      UserAndToken internal;
      internal.user = UserManager::internalServerUser();
      return Async::makeFuture(std::move(internal));
    }
    // The password was tested above, so a remote peer needs both the right password and a valid
    // token.
    if (!message.credentials.isEmpty())
      return server->validateToken(message.credentials);
    // Without a token the peer signs in as a guest under its address; the step after it wraps the
    // user in the type a token check yields.
    return server->connectAsGuest(QString::fromUtf8(transport->peerAddress())).thenValue([](User&& user) {
      UserAndToken guest;
      guest.user = std::move(user);
      return guest;
    });
  }

  void ServerHandShakeHandler::handShakeSucceeded(const UserAndToken& user)
  {
    // A handshake that timed out or failed meanwhile stays refused.
    if (d->state != StateConnectAccepted)
      return;
    const auto server = d->server.lock();
    if (!server)
      return;
    // State and timer are settled before the server takes over, so that the deadline cannot refuse
    // a client already admitted.
    d->state = StateSucceeded;
    d->deadline.stop();
    // The server learns of the user before the answer is queued, so a client that waits for its
    // success cannot send anything ahead of this call.
    server->handShakeSucceeded(shared_from_this(), user.user);

    d->writer.rewind();
    MessageHandShakeCredentialsResponse response;
    response.userId = user.user.id;
    response.username = user.user.email;
    response.tokenHash = user.token.hash.hash();
    response.result = MessageHandShakeCredentialsResponse::ResultSuccess;
    response.write(d->writer);
    // Goes into the same packet as the success. With this token the client can later ask to
    // reconnect, see reconnectReceived.
    MessageHandShakeSetToken token;
    token.token = d->reconnectToken;
    token.write(d->writer);
    d->sendBundle();
  }

  // Does more than log: it answers with a credentials response, writes or suppresses the log line
  // and fails the handshake. Nothing happens when the handshake has ended already.
  void ServerHandShakeHandler::logRefusal(int code, const std::shared_ptr<Brisko::TransportManager>& transport,
                                          const QString& text)
  {
    if (d->state == StateFailed || d->state == StateSucceeded)
      return;
    d->failureReason = text;
    d->writer.rewind();
    MessageHandShakeCredentialsResponse response;
    response.message = text;
    response.userId = 0;
    response.result = code;
    response.write(d->writer);

    // Without a transport the address is empty, so such refusals share one entry.
    const QByteArray peer = transport ? transport->peerAddress() : QByteArray();
    auto& table = refusalTable();
    auto it = table.find(peer);
    // The new entry has no text yet, so a first refusal that brings one takes the branch below
    // that logs it.
    if (it == table.end())
      it = table.insert(peer, RefusalEntry{std::chrono::steady_clock::now(), 0, QString()});
    if (it->text == text)
    {
      // Example: the same text comes at 0, 20, 50 and 70 s. The first is logged, the next two are
      // counted, and the one at 70 s is logged with 2 suppressed errors and opens a new window.
      if (secondsSince(it->time) < REFUSAL_LOG_WINDOW_SECONDS)
      {
        ++it->suppressed;
      }
      else
      {
        it->time = std::chrono::steady_clock::now();
        const int suppressed = std::exchange(it->suppressed, 0);
        if (suppressed > 0)
          Torvik::Trace::error("Connection %u to %s refused: %s (suppressed %d repeated errors)", d->connectionId,
                               peer.constData(), text.toUtf8().constData(), suppressed);
        else
          Torvik::Trace::error("Connection %u to %s refused: %s", d->connectionId, peer.constData(),
                               text.toUtf8().constData());
      }
    }
    else
    {
      // A different text starts over and drops the old count unreported. Two reasons that
      // alternate are therefore logged at each change.
      it->suppressed = 0;
      it->time = std::chrono::steady_clock::now();
      it->text = text;
      Torvik::Trace::error("Connection %u to %s refused: %s", d->connectionId, peer.constData(),
                           text.toUtf8().constData());
    }

    // The refusal is queued before the server is told, and the server keeps
    // the transport open long enough to deliver it.
    if (transport)
      transport->addDataToWriteStream(0, d->bundle.packet());
    fail(false);
  }

  // Ends the handshake and tells the server. closeNow is true where no answer was queued; after a
  // refusal it is false, so that the transport stays open to deliver it.
  void ServerHandShakeHandler::fail(bool closeNow)
  {
    // Keeps this handler alive while the server drops its entry.
    const std::shared_ptr<ServerHandShakeHandler> self = weak_from_this().lock();
    d->state = StateFailed;
    d->deadline.stop();
    // self is null while no shared_ptr owns the handler, as during construction; the server is
    // then not told.
    if (const auto server = d->server.lock(); server && self)
      server->handShakeFailed(self, closeNow);
  }

  ServerHandShakeHandler::State ServerHandShakeHandler::state() const { return d->state; }

  uint32_t ServerHandShakeHandler::connectionId() const { return d->connectionId; }

  const QByteArray& ServerHandShakeHandler::reconnectToken() const { return d->reconnectToken; }

  uint32_t ServerHandShakeHandler::protocolVersion() const { return d->protocolVersion; }

  const QString& ServerHandShakeHandler::failureReason() const { return d->failureReason; }

  // Empty when the client sent no lists.
  const QMap<QByteArray, int32_t>& ServerHandShakeHandler::clientMigrationLists() const
  {
    return d->clientMigrationLists;
  }

  // Null once the transport is gone. The handler holds it weakly, so a caller that needs it for
  // longer must keep the returned pointer.
  std::shared_ptr<Brisko::TransportManager> ServerHandShakeHandler::transport() const { return d->transport.lock(); }

  ClientConnection* ServerHandShakeHandler::clientConnection() const { return d->clientConnection; }

  // Passes on no version chosen earlier: selectProtocol informs the connection that is set at the
  // time of the choice. Null detaches it.
  void ServerHandShakeHandler::setClientConnection(ClientConnection* connection) { d->clientConnection = connection; }
} // namespace Tandel
