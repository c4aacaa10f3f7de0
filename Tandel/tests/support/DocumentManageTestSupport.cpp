#include "support/DocumentManageTestSupport.hpp"

#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManagerTCP.hpp>

#include <Torvik/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUrl>

namespace DocManageTest
{
  namespace
  {
    using RawEngine::Decoder;
    using RawEngine::Encoder;

    constexpr uint32_t INFO_LIST = 403;
    constexpr uint32_t NEW = 404;
    constexpr uint32_t NEW_RESPONSE = 405;
    constexpr uint32_t CHANGE_STATE = 406;
    constexpr uint32_t CHANGE_PASSWORD = 410;
    constexpr uint32_t SUBSCRIBE_RESPONSE = 409;
    constexpr uint32_t CHANGE_RESPONSE = 412;
    constexpr uint32_t CHANGE_NAME = 417;
    constexpr uint32_t INFO_UPDATE = 422;

    // Handshake messages (stream 0) the login waits for.
    constexpr uint32_t CONNECT_RESPONSE = 502;
    constexpr uint32_t SET_CONNECTION_ID = 504;
    constexpr uint32_t CREDENTIALS_RESPONSE = 507;

    QByteArray utf8(const QString& text)
    {
      return text.toUtf8();
    }

    void u64(Encoder& out, uint64_t value)
    {
      out.u32(uint32_t(value & 0xffffffffu)).u32(uint32_t(value >> 32));
    }

    uint64_t u64(Decoder& in)
    {
      const uint64_t low = in.u32();
      const uint64_t high = in.u32();
      return low | (high << 32);
    }

    /// One "DocumentInfoEntry" as a client proposes it for a new document.
    void proposedEntry(Encoder& out, const QString& name, const QByteArray& type, const QByteArray& id)
    {
      out.bytes(utf8(name)).bytes("1").bytes(type).bytes(id).bytes(QByteArray()).i32(0).i32(0);
      u64(out, 0);
      u64(out, 0);
      u64(out, 0);
    }

    bool decodeOne(Decoder& in, uint32_t type, Reply& reply)
    {
      reply.type = type;
      switch (type)
      {
        case NEW_RESPONSE:
          reply.wireId = in.u32();
          reply.result = in.i32();
          reply.text = QString::fromUtf8(in.bytes());
          reply.name = QString::fromUtf8(in.bytes());
          return in.ok();
        case CHANGE_STATE:
          reply.documentId = in.bytes();
          reply.state = in.bytes();
          (void)in.i32();
          (void)in.bytes();
          (void)in.i32();
          reply.requestId = in.i32();
          return in.ok();
        case SUBSCRIBE_RESPONSE:
          reply.documentId = in.bytes();
          reply.result = in.i32();
          reply.text = QString::fromUtf8(in.bytes());
          (void)u64(in);
          return in.ok();
        case CHANGE_RESPONSE:
          reply.documentId = in.bytes();
          reply.text = QString::fromUtf8(in.bytes());
          reply.result = in.i32();
          reply.requestId = in.i32();
          return in.ok();
        case INFO_UPDATE:
          reply.documentId = in.bytes();
          (void)u64(in);
          (void)u64(in);
          return in.ok();
        case INFO_LIST:
        {
          reply.fullList = in.i32();
          const uint32_t count = in.u32();
          for (uint32_t i = 0; i < count && in.ok(); ++i)
          {
            reply.name = QString::fromUtf8(in.bytes());
            (void)in.bytes();
            (void)in.bytes();
            reply.entryIds << in.bytes();
            reply.state = in.bytes();
            reply.hasMainPassword = in.i32() != 0;
            reply.hasAccessPassword = in.i32() != 0;
            (void)u64(in);
            (void)u64(in);
            (void)u64(in);
          }
          return in.ok();
        }
        default:
          return false;
      }
    }
  } // namespace

  QByteArray newDocument(const QString& password, uint32_t wireId, const QString& name, const QByteArray& type,
                         const QByteArray& documentId)
  {
    Encoder out;
    out.u32(NEW).bytes(utf8(password)).u32(wireId);
    proposedEntry(out, name, type, documentId);
    return out.data();
  }

  QByteArray changeState(const QByteArray& documentId, const QByteArray& state, int32_t flags,
                         const QString& password, int32_t passwordType, int32_t requestId)
  {
    return Encoder()
      .u32(CHANGE_STATE)
      .bytes(documentId)
      .bytes(state)
      .i32(flags)
      .bytes(utf8(password))
      .i32(passwordType)
      .i32(requestId)
      .data();
  }

  QByteArray simpleRequest(uint32_t type, const QByteArray& documentId, const QString& password,
                           int32_t passwordType, int32_t requestId)
  {
    return Encoder().u32(type).bytes(documentId).bytes(utf8(password)).i32(passwordType).i32(requestId).data();
  }

  QByteArray changePassword(const QByteArray& documentId, const QString& current, const QString& newPassword,
                            int32_t passwordType, int32_t requestId)
  {
    return Encoder()
      .u32(CHANGE_PASSWORD)
      .bytes(documentId)
      .bytes(utf8(current))
      .bytes(utf8(newPassword))
      .i32(passwordType)
      .i32(requestId)
      .data();
  }

  QByteArray changeName(const QByteArray& documentId, const QString& newName, const QString& password,
                        int32_t requestId)
  {
    return Encoder()
      .u32(CHANGE_NAME)
      .bytes(documentId)
      .bytes(utf8(newName))
      .bytes(utf8(password))
      .i32(requestId)
      .data();
  }

  QList<Reply> decodeDocumentStream(const QByteArray& bundle)
  {
    Decoder in(bundle);
    QList<Reply> out;
    while (!in.atEnd())
    {
      Reply reply;
      const uint32_t type = in.u32();
      if (!in.ok() || !decodeOne(in, type, reply))
      {
        Reply broken;
        broken.text = QStringLiteral("undecoded message %1").arg(type);
        out << broken;
        break;
      }
      out << reply;
    }
    return out;
  }

  Client::Client() = default;

  Client::~Client()
  {
    if (!m_transport)
      return;
    for (int stream = 0; stream < 16; ++stream)
      m_transport->setReceiver(stream, nullptr);
    m_transport->closeConnection();
  }

  void Client::receiveData(int stream, const QByteArray& data)
  {
    if (stream == 0)
      m_handshake << data;
    else if (stream == 8)
      received << decodeDocumentStream(data);
  }

  bool Client::connectTo(Tandel::TandelServer& server)
  {
    m_transport = std::make_shared<Brisko::TransportManagerTCP>("docmanage-client", false);
    for (int stream = 0; stream < 16; ++stream)
      m_transport->setReceiver(stream, this);
    m_transport->init(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(server.listeningPort())));
    if (!ConnTest::waitUntil([&] { return m_transport->state() == Brisko::TransportManager::STATE_CONNECTED; }))
      return false;
    if (!m_transport->addDataToWriteStream(
          0, RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::connect({"3.2.0"})))
      return false;
    // Waits for a handshake message of `type` and returns it; the others
    // stay queued for later waits.
    QList<RawEngine::Message> pending;
    const auto handshakeMessage = [&](uint32_t type) -> std::optional<RawEngine::Message> {
      std::optional<RawEngine::Message> found;
      const bool ok = ConnTest::waitUntil([&] {
        while (!m_handshake.isEmpty())
        {
          if (const auto messages = RawEngine::decode(0, m_handshake.takeFirst()))
            pending += *messages;
        }
        for (int i = 0; i < pending.size(); ++i)
        {
          if (pending[i].type == type)
          {
            found = pending.takeAt(i);
            return true;
          }
        }
        return false;
      });
      return ok ? found : std::nullopt;
    };
    const auto connected = handshakeMessage(CONNECT_RESPONSE);
    if (!connected || connected->result != 1)
      return false;
    const auto id = handshakeMessage(SET_CONNECTION_ID);
    if (!id)
      return false;
    if (!m_transport->addDataToWriteStream(0, RawEngine::migrationsList({{"fabrel", 1}}) +
                                                RawEngine::credentials(QByteArray(), QByteArray())))
      return false;
    const auto credentials = handshakeMessage(CREDENTIALS_RESPONSE);
    if (!credentials || credentials->result != 0)
      return false;
    const uint32_t connectionId = id->number;
    return ConnTest::waitUntil([&] {
      for (const auto& connection : server.connections())
      {
        if (connection->connectionId() == connectionId &&
            connection->receiver(Tandel::ServerToClientConnection::STREAM_DOCUMENT))
        {
          m_connection = connection;
          return true;
        }
      }
      return false;
    });
  }

  bool Client::send(const QByteArray& bundle)
  {
    return m_transport && m_transport->addDataToWriteStream(8, bundle);
  }

  std::optional<Reply> Client::waitFor(const std::function<bool(const Reply&)>& match, int timeoutMs)
  {
    std::optional<Reply> found;
    (void)ConnTest::waitUntil(
      [&] {
        for (int i = 0; i < received.size(); ++i)
        {
          if (match(received[i]))
          {
            found = received.takeAt(i);
            return true;
          }
        }
        return false;
      },
      timeoutMs);
    return found;
  }

  std::optional<Reply> Client::changeResponse(int32_t requestId, int timeoutMs)
  {
    return waitFor([requestId](const Reply& r) { return r.type == CHANGE_RESPONSE && r.requestId == requestId; },
                   timeoutMs);
  }

  std::optional<Reply> Client::newResponse(uint32_t wireId, int timeoutMs)
  {
    return waitFor([wireId](const Reply& r) { return r.type == NEW_RESPONSE && r.wireId == wireId; }, timeoutMs);
  }

  std::shared_ptr<Tandel::ServerToClientConnection> Client::connection() const
  {
    return m_connection.lock();
  }

  bool Client::isClosedByServer() const
  {
    const auto state = m_transport ? m_transport->state() : Brisko::TransportManager::STATE_CLOSED;
    return state == Brisko::TransportManager::STATE_CLOSED || state == Brisko::TransportManager::STATE_FAILED;
  }

  namespace
  {
    /// The one node type of each test document type.
    QByteArray rootType(const QByteArray& documentType)
    {
      if (documentType == "server-test")
        return "server_test_items";
      // The folder tree and canvases use the installation's own node types.
      if (documentType == "server-index")
        return "server_index";
      if (documentType == "zorv-tessary")
        return "tessary_shared_canvas";
      return "manage_" + QByteArray(documentType).replace('-', '_') + "_items";
    }

    void writeType(const QString& folder, const QString& name, const QByteArray& table)
    {
      QFile file(QDir(folder).filePath(name + QStringLiteral(".sql")));
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("CREATE TABLE " + table + " (\n  title text\n) INHERITS (nodes);\n");
    }
  } // namespace

  World::World(TandelTest::ServerStorage storage, const std::function<void(Tandel::Settings&)>& adjust)
    : fixture(storage)
  {
    const QString types = fixture.dir.filePath(QStringLiteral("types"));
    for (const QByteArray type : {"client-state", "personal-folder", "manage-guarded"})
      writeType(types, QString::fromUtf8(type), rootType(type));
    fixture.settings.setDocumentTypeDirectory(types + QStringLiteral(";wideshare:server"));
    if (adjust)
      adjust(fixture.settings);
    m_started = fixture.start();
  }

  World::~World()
  {
    m_clients.clear();
  }

  Tandel::TandelServer& World::server() const
  {
    return *fixture.server;
  }

  std::shared_ptr<Tandel::ServerDocument> World::addDocument(const QByteArray& type, const QString& name,
                                                             const QString& mainPassword,
                                                             const QString& accessPassword)
  {
    auto document = Tandel::ServerDocument::create(*server().typeRegistry(), fixture.server);
    document->setDocumentId(Tandel::generateUuid());
    document->setDocumentName(name);
    document->setDocumentType(type);
    document->setDocumentVersion(Tandel::JSONStorageDocument::currentJSONVersion(type));
    document->setCreatedTimestamp(Torvik::TimeStamp::currentTime());
    for (const auto& [text, passwordType] :
         {std::pair{mainPassword, Tandel::DocumentPasswordMain}, std::pair{accessPassword, Tandel::DocumentPasswordAccess}})
    {
      if (text.isEmpty())
        continue;
      Tandel::ServerDocumentPassword record;
      record.setPassword(text);
      document->passwords().setPassword(record, passwordType);
    }
    auto root = std::make_shared<Tandel::ServerNode>(document.get());
    root->setGuid(Tandel::generateUuid());
    root->setName("root");
    root->setTypeName(rootType(type));
    document->setHasDefinedRootNode(true);
    (void)document->setRootNode(root);
    if (!server().documents()->addDocument(document, true))
      return nullptr;
    return document;
  }

  std::shared_ptr<Tandel::ServerDocument> World::serverIndexDocument()
  {
    for (const auto& document : server().documents()->documentList())
    {
      if (document->documentType() == "server-index")
        return document;
    }
    return addDocument("server-index", QStringLiteral("Server Index"));
  }

  Client* World::addClient()
  {
    auto client = std::make_unique<Client>();
    if (!client->connectTo(server()))
      return nullptr;
    m_clients.push_back(std::move(client));
    return m_clients.back().get();
  }

  bool World::flushStorage()
  {
    auto flushed = server().whenStorageFlushed();
    return fixture.settle(flushed);
  }

  bool World::restart()
  {
    m_clients.clear();
    if (!flushStorage())
      return false;
    fixture.server.reset();
    m_started = fixture.start();
    return m_started && waitUntil([&] { return server().isReady(); });
  }

  bool World::waitUntil(const std::function<bool()>& done, int timeoutMs) const
  {
    return fixture.waitUntil(done, std::chrono::milliseconds(timeoutMs));
  }
} // namespace DocManageTest
