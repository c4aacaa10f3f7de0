// ClientTestSupport.cpp
#include "client/ClientTestSupport.hpp"

#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/messages/EngineMessagesFlush.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

namespace ClientTest
{
  // Runs at least one full round even with a zero timeout. The calling thread does all the work
  // here, so `done` sees a state that neither Qt events nor `update` is changing at that moment.
  bool pump(Tandel::ConnectionManager& manager, const std::function<bool()>& done, std::chrono::milliseconds timeout)
  {
    QElapsedTimer timer;
    timer.start();
    for (;;)
    {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      manager.update();
      if (done())
        return true;
      // `done` gets one last look after the deadline, so a condition that became true since the
      // check above still counts as success.
      if (timer.elapsed() > timeout.count())
        return done();
      QThread::usleep(500);
    }
  }

  // The pointers are only borrowed for the call and must not be null. The default version, 30200,
  // is the one the readers in this file use, so what is written here can be parsed by them.
  QByteArray bundle(const std::vector<const Tandel::MessageObject*>& messages, uint32_t version)
  {
    Wendrel::BundleCore core;
    Tandel::MessageWriter writer(core, nullptr, version);
    for (const Tandel::MessageObject* message : messages)
      message->write(writer);
    return core.packet();
  }

  class ScriptedServer::D : public Brisko::TransportReceiver
  {
  public:
    ScriptedServer* owner = nullptr;
    std::shared_ptr<Brisko::TransportManagerThreadToThread> clientEnd;
    std::shared_ptr<Brisko::TransportManagerThreadToThread> serverEnd;
    std::vector<Received> received;

    // Stream 0 carries the handshake and is answered from the script. Any other stream is only
    // recorded, whether or not the handshake is being answered.
    void receiveData(int stream, const QByteArray& data) override
    {
      if (stream != 0)
      {
        const Wendrel::BundleCore core(data);
        Tandel::MessageReader reader(core, nullptr, 30200);
        Received entry;
        entry.stream = stream;
        // A bundle shorter than 4 bytes is kept with type 0 instead of being read. For a longer
        // one, this is the type of its first message only.
        entry.type = data.size() >= 4 ? uint32_t(reader.readMessageType()) : 0u;
        // The whole bundle is stored, including the type just read, so `flushIds` can parse it
        // again from the start.
        entry.bundle = data;
        received.push_back(entry);
        return;
      }
      if (!owner->answerHandShake)
        return;
      // Answer by what the client sent: the opening, then the credentials.
      const Wendrel::BundleCore core(data);
      Tandel::MessageReader reader(core, nullptr, 30200);
      // One bundle may hold several messages. Each known one is read in full, even when its
      // content is not used, because that moves the reader to the next type. An unknown type ends
      // the loop, as its body cannot be skipped.
      while (!reader.atEnd())
      {
        const uint32_t type = reader.readMessageType();
        if (type == Tandel::MESSAGE_HAND_SHAKE_INIT_KEY)
        {
          Tandel::MessageHandShakeInitKey key;
          key.read(reader);
        }
        else if (type == Tandel::MESSAGE_HAND_SHAKE_CONNECT)
        {
          Tandel::MessageHandShakeConnect connect;
          connect.read(reader);
          Tandel::MessageHandShakeConnectResponse response;
          response.result = Tandel::MessageHandShakeConnectResponse::ResultAccepted;
          response.protocol = "3.2.0";
          response.serverVersion = "9.9.9";
          response.serverId = "scripted-server";
          Tandel::MessageHandShakeConfig config;
          config.config.insert("system/server-name", "Scripted");
          Tandel::MessageHandShakeSetConnectionId id;
          id.connectionId = 42;
          // The three messages travel in one bundle and in this order: the acceptance, the
          // configuration, then the connection id.
          serverEnd->addDataToWriteStream(0, bundle({&response, &config, &id}));
        }
        else if (type == Tandel::MESSAGE_FABREL_MIGRATIONS_LIST)
        {
          Tandel::MessageFabrelMigrationsList list;
          list.read(reader);
        }
        else if (type == Tandel::MESSAGE_HAND_SHAKE_CREDENTIALS_SEND)
        {
          Tandel::MessageHandShakeCredentialsSend credentials;
          credentials.read(reader);
          Tandel::MessageHandShakeCredentialsResponse response;
          // The owner's public fields are read when the credentials arrive, so a test has to set
          // them before that point.
          response.result = owner->credentialsResult;
          response.message = owner->credentialsText;
          response.userId = owner->userId;
          response.username = QStringLiteral("scripted");
          Tandel::MessageHandShakeSetToken token;
          token.token = "reconnect-token";
          // The reconnect token goes along only with an admission. With a result of 1, for
          // example, the client gets the response alone.
          if (owner->credentialsResult == 0)
            serverEnd->addDataToWriteStream(0, bundle({&response, &token}));
          else
            serverEnd->addDataToWriteStream(0, bundle({&response}));
        }
        else
          return;
      }
    }
  };

  ScriptedServer::ScriptedServer() : m_d(std::make_unique<D>())
  {
    // The back pointer stays valid because a `ScriptedServer` can be neither copied nor moved: it
    // has a `unique_ptr` member and declares its destructor.
    m_d->owner = this;
    m_d->clientEnd = Brisko::TransportManagerThreadToThread::create("scripted-client");
    m_d->serverEnd = Brisko::TransportManagerThreadToThread::create("scripted-server");
    m_d->clientEnd->setPeer(m_d->serverEnd);
    m_d->serverEnd->setAllReceivers(m_d.get());
  }

  ScriptedServer::~ScriptedServer()
  {
    // The transport holds a plain pointer to `m_d`, which is destroyed right after this body.
    // Detaching comes before closing, so that nothing is delivered to a dead receiver.
    m_d->serverEnd->setAllReceivers(nullptr);
    m_d->serverEnd->closeConnection();
  }

  std::shared_ptr<Brisko::TransportManagerThreadToThread> ScriptedServer::clientEnd() const { return m_d->clientEnd; }
  void ScriptedServer::send(int stream, const QByteArray& bytes)
  {
    m_d->serverEnd->addDataToWriteStream(stream, bytes);
  }
  void ScriptedServer::send(int stream, const Tandel::MessageObject& message) { send(stream, bundle({&message})); }
  const std::vector<Received>& ScriptedServer::received() const { return m_d->received; }
  // Counts bundles by their first message: two flush requests in one bundle add 1 here, but give
  // two ids in `flushIds`.
  int ScriptedServer::count(uint32_t type) const
  {
    int n = 0;
    for (const Received& entry : m_d->received)
      n += entry.type == type ? 1 : 0;
    return n;
  }
  QList<uint32_t> ScriptedServer::flushIds() const
  {
    QList<uint32_t> ids;
    for (const Received& entry : m_d->received)
    {
      if (entry.stream != 10)
        continue;
      const Wendrel::BundleCore core(entry.bundle);
      Tandel::MessageReader reader(core, nullptr, 30200);
      // Reading a type consumes it, so the scan of a bundle stops at its first message that is not
      // a flush. Repeated ids are kept.
      while (!reader.atEnd() && reader.readMessageType() == Tandel::MESSAGE_FLUSH)
      {
        Tandel::MessageFlush flush;
        flush.read(reader);
        ids << flush.flushId;
      }
    }
    return ids;
  }

  void ScriptedServer::close() { m_d->serverEnd->closeConnection(); }
} // namespace ClientTest
