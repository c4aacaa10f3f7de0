/*
 * Drives a real server with messages put together field by field. The request functions build
 * whole bundles, `Client` sends them on stream 8 and appends the decoded answers to `received`,
 * and its wait functions poll that list and take out the first match. `World` starts the server in
 * its constructor, puts documents straight into the server's list and owns the clients. A client
 * must be connected before it can send, and a reply once taken is gone for later waits. The field
 * orders written here must agree with the server's message layouts.
 */
#include "support/DocumentManageTestSupport.hpp"

#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>


#include <Torvik/time/TimeStamp.hpp>


namespace DocManageTest
{
  namespace
  {
    using RawEngine::Decoder;
    using RawEngine::Encoder;

    // The first word of each message is one of these numbers or of those in the header;
    // `decodeOne` chooses the layout by it alone.
    constexpr uint32_t INFO_LIST = 403;
    constexpr uint32_t NEW = 404;
    constexpr uint32_t NEW_RESPONSE = 405;
    constexpr uint32_t CHANGE_STATE = 406;
    constexpr uint32_t CHANGE_PASSWORD = 410;
    constexpr uint32_t SUBSCRIBE_RESPONSE = 409;
    constexpr uint32_t CHANGE_RESPONSE = 412;
    constexpr uint32_t CHANGE_NAME = 417;
    constexpr uint32_t INFO_UPDATE = 422;

    QByteArray utf8(const QString& text) { return text.toUtf8(); }

    // The low word goes first: 0x0000000100000002 is sent as 2, then 1.
    void u64(Encoder& out, uint64_t value) { out.u32(uint32_t(value & 0xffffffffu)).u32(uint32_t(value >> 32)); }

    uint64_t u64(Decoder& in)
    {
      // Two statements fix the order of the reads; within one expression the compiler could read
      // the high word first.
      const uint64_t low = in.u32();
      const uint64_t high = in.u32();
      return low | (high << 32);
    }

    /// One "DocumentInfoEntry" as a client proposes it for a new document.
    void proposedEntry(Encoder& out, const QString& name, const QByteArray& type, const QByteArray& id)
    {
      // Same field order as an entry of INFO_LIST in `decodeOne`: name, two byte fields, id,
      // state, the two password flags and three 64-bit values. The state is left empty and both
      // flags are 0; the password itself travels outside the entry.
      out.bytes(utf8(name)).bytes("1").bytes(type).bytes(id).bytes(QByteArray()).i32(0).i32(0);
      u64(out, 0);
      u64(out, 0);
      u64(out, 0);
    }

    // Reads the body that follows the type word. Fields that `Reply` has no place for are still
    // read, because the next message of the bundle starts right where this one ends.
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
        // The count comes from the wire, so the loop also stops at the first failed read instead
        // of trusting a damaged number.
        for (uint32_t i = 0; i < count && in.ok(); ++i)
        {
          // Only the ids pile up. Name, state and password flags are overwritten by each entry, so
          // after two entries they describe the second, and an empty list leaves them at their
          // defaults.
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
      // The length of an unknown message cannot be told, so the caller has to give up the rest of
      // the bundle.
      default:
        return false;
      }
    }
  } // namespace

  // `wireId` is the caller's own number for the request; the answer carries it back, and
  // `newResponse` finds the answer by it.
  QByteArray newDocument(const QString& password, uint32_t wireId, const QString& name, const QByteArray& type,
                         const QByteArray& documentId)
  {
    Encoder out;
    out.u32(NEW).bytes(utf8(password)).u32(wireId);
    proposedEntry(out, name, type, documentId);
    return out.data();
  }

  // The server's CHANGE_STATE message has this same layout; `decodeOne` keeps the document id,
  // state and request id of it and drops the three fields between.
  QByteArray changeState(const QByteArray& documentId, const QByteArray& state, int32_t flags, const QString& password,
                         int32_t passwordType, int32_t requestId)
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

  QByteArray simpleRequest(uint32_t type, const QByteArray& documentId, const QString& password, int32_t passwordType,
                           int32_t requestId)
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

  // Unlike the other requests with a password, this one carries no password type.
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
        // A fresh reply replaces the half-filled one, so no partly read field leaks out. Its type
        // 0 matches none of the typed waits, and the text tells what was met: a good 412 followed
        // by an unknown 999 gives two replies, the second with "undecoded message 999".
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

  Client::~Client() = default;

  bool Client::connectTo(TandelTest::ServerFixture& fixture)
  {
    // The handler captures `this`, so the object must stay at its address while the engine can
    // deliver; copying is therefore deleted.
    m_engine = fixture.addTcpClient({{8, [this](const QByteArray& data) { received << decodeDocumentStream(data); }}});
    if (!m_engine)
      return false;
    // The client may be ready before the server has set up its side. The wait ends when a
    // connection has both this client's id and a receiver for the document stream, so that
    // requests find someone to answer them.
    return ConnTest::waitUntil([&] {
      for (const auto& connection : fixture.tandel().connections())
      {
        if (connection->receiver(Tandel::ServerToClientConnection::STREAM_DOCUMENT) &&
            connection->connectionId() == m_engine->connectionId())
        {
          m_connection = connection;
          return true;
        }
      }
      return false;
    });
  }

  bool Client::send(const QByteArray& bundle) { return m_engine && m_engine->send(8, bundle); }

  // Scans from the oldest reply and removes only the match, so answers that arrive in another
  // order stay for later waits. `match` sees the same replies again on each poll and should have
  // no side effects.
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

  std::shared_ptr<Tandel::ServerToClientConnection> Client::connection() const { return m_connection.lock(); }

  // Also true for a client that never connected, since there is no engine then.
  bool Client::isClosedByServer() const { return !m_engine || !m_engine->isOpen(); }

  World::World(TandelTest::ServerStorage storage, const std::function<void(Tandel::Settings&)>& adjust)
    : fixture(storage)
  {
    // Types and settings must be in place before the start below; `adjust` runs last and can
    // override what the fixture has set. A failed start is only kept in `m_started`, so tests have
    // to check `started()`.
    fixture.addTableTypes({"client-state", "personal-folder", "manage-guarded"}, QStringLiteral("wideshare:server"));
    if (adjust)
      adjust(fixture.settings);
    m_started = fixture.start();
  }

  World::~World()
  {
    m_clients.clear();
    fixture.dropClients();
  }

  Tandel::TandelServer& World::server() const { return fixture.tandel(); }

  std::shared_ptr<Tandel::ServerDocument> World::addDocument(const QByteArray& type, const QString& name,
                                                             const QString& mainPassword, const QString& accessPassword)
  {
    auto document = fixture.makeDocument(Tandel::generateUuid(), type, Tandel::generateUuid(),
                                         TandelTest::testRootType(type), nullptr, "root", true);
    document->setDocumentName(name);
    document->setDocumentVersion(Tandel::JSONStorageDocument::currentJSONVersion(type));
    document->setCreatedTimestamp(Torvik::TimeStamp::currentTime());
    for (const auto& [text, passwordType] : {std::pair{mainPassword, Tandel::DocumentPasswordMain},
                                             std::pair{accessPassword, Tandel::DocumentPasswordAccess}})
    {
      // Empty text means no password record at all, not a record with an empty password. Passwords
      // are set before the document is added, so it is stored with them.
      if (text.isEmpty())
        continue;
      Tandel::ServerDocumentPassword record;
      record.setPassword(text);
      document->passwords().setPassword(record, passwordType);
    }
    if (!server().documents()->addDocument(document, true))
      return nullptr;
    // A canvas belongs to the folder tree; its guest clients own it there.
    if (type == "zorv-tessary" && server().serverIndex())
    {
      // Done after the document is listed; an exception from the folder tree makes the whole call
      // return null.
      Tandel::ActingUser owner;
      owner.user.id = 100;
      if (server()
            .serverIndex()
            ->createCanvasDocument(document, owner, {}, Tandel::ServerIndex::SkipPermissionCheck)
            .hasException())
        return nullptr;
    }
    return document;
  }

  std::shared_ptr<Tandel::ServerDocument> World::serverIndexDocument()
  {
    // Looks for a listed document first, so repeated calls give the same one instead of adding a
    // second.
    for (const auto& document : server().documents()->documentList())
    {
      if (document->documentType() == "server-index")
        return document;
    }
    return addDocument("server-index", QStringLiteral("Server Index"));
  }

  Client* World::addClient()
  {
    // A client is kept only once it is connected. The pointer returned stays valid as more are
    // added, but ends with `restart` or with this object.
    auto client = std::make_unique<Client>();
    if (!client->connectTo(fixture))
      return nullptr;
    m_clients.push_back(std::move(client));
    return m_clients.back().get();
  }

  bool World::flushStorage() { return fixture.flushStorage(); }

  bool World::restart()
  {
    m_clients.clear();
    m_started = fixture.restart();
    return m_started;
  }

  bool World::waitUntil(const std::function<bool()>& done, int timeoutMs) const
  {
    return fixture.waitUntil(done, std::chrono::milliseconds(timeoutMs));
  }
} // namespace DocManageTest
