#include "support/DocHandlerTestSupport.hpp"

#include "support/DocConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/docstream/ServerDocumentHandler.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>


#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/BundleCore.hpp>


#include <stdexcept>

namespace DocHandlerTest
{
  using namespace Tandel;

  QByteArray encode(const MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
    message.write(writer);
    return bundle.packet();
  }

  QByteArray subscribe(const QByteArray& documentId, uint32_t wireId, const QString& password,
                       DocumentPasswordType type)
  {
    MessageDocumentSubscribe message;
    message.documentId = documentId;
    message.wireId = wireId;
    message.password = password;
    message.passwordType = type;
    return encode(message);
  }

  QByteArray unsubscribe(uint32_t wireId)
  {
    MessageDocumentUnsubscribe message;
    message.wireId = wireId;
    return encode(message);
  }

  QByteArray requestListAll() { return encode(MessageDocumentRequestListAll()); }

  namespace
  {
    std::shared_ptr<MessageObject> serverMessage(uint32_t type)
    {
      switch (type)
      {
      case MESSAGE_DOCUMENT_INFO_LIST:
        return std::make_shared<MessageDocumentInfoList>();
      case MESSAGE_DOCUMENT_NEW_RESPONSE:
        return std::make_shared<MessageDocumentNewResponse>();
      case MESSAGE_DOCUMENT_CHANGE_STATE:
        return std::make_shared<MessageDocumentChangeState>();
      case MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE:
        return std::make_shared<MessageDocumentSubscribeResponse>();
      case MESSAGE_DOCUMENT_CHANGE_RESPONSE:
        return std::make_shared<MessageDocumentChangeResponse>();
      case MESSAGE_DOCUMENT_JSON_RESPONSE:
        return std::make_shared<MessageDocumentJSONResponse>();
      case MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE:
        return std::make_shared<MessageDocumentJSONImportResponse>();
      case MESSAGE_DOCUMENT_INFO_UPDATE:
        return std::make_shared<MessageDocumentInfoUpdate>();
      default:
        return nullptr;
      }
    }
  } // namespace

  std::optional<QList<Answer>> decodeDocumentStream(const QByteArray& bundle, QString* error)
  {
    const Wendrel::BundleCore core(bundle);
    MessageReader reader(core, nullptr, ProtocolVersion_3_2_0);
    QList<Answer> out;
    try
    {
      while (!reader.atEnd())
      {
        Answer answer;
        answer.type = reader.readMessageType();
        answer.message = serverMessage(answer.type);
        if (!answer.message)
          throw std::invalid_argument("not a server message: " + std::to_string(answer.type));
        answer.message->read(reader);
        out.append(std::move(answer));
      }
    }
    catch (const std::exception& e)
    {
      if (error)
        *error = QString::fromUtf8(e.what());
      return std::nullopt;
    }
    return out;
  }

  Client::Client(const std::shared_ptr<TandelServer>& server)
    : m_server(server), m_engine(std::make_unique<RawEngine::Client>())
  {
  }

  Client::~Client() = default;

  bool Client::connect(int timeoutMs)
  {
    const auto server = m_server.lock();
    if (!server)
      return false;
    for (const int stream : {0, 2, 8, 10})
      m_engine->onStream(stream, [this, stream](const QByteArray& data) { receiveData(stream, data); });
    m_engine->connectInProcess(server, "dochandler-test");
    send(RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::connect({"3.2.0"}), 0);
    if (!waitUntil([this] { return m_connectionId != 0; }, timeoutMs))
      return false;
    send(RawEngine::migrationsList({{"fabrel", 1}}) + RawEngine::credentials(QByteArray(), QByteArray()), 0);
    return waitUntil([this] { return m_credentialsAnswered && connection() != nullptr; }, timeoutMs);
  }

  std::shared_ptr<ServerToClientConnection> Client::connection() const
  {
    const auto server = m_server.lock();
    if (!server || m_connectionId == 0)
      return nullptr;
    for (const auto& connection : server->connections())
    {
      if (connection->connectionId() == m_connectionId)
        return connection;
    }
    return nullptr;
  }

  std::shared_ptr<ServerDocumentHandler> Client::documentHandler() const
  {
    const auto c = connection();
    return c ? std::dynamic_pointer_cast<Tandel::ServerDocumentHandler>(
                 c->receiver(Tandel::ServerToClientConnection::STREAM_DOCUMENT))
             : nullptr;
  }

  void Client::send(const QByteArray& bundle, int stream) const { (void)m_engine->send(stream, bundle); }

  std::optional<Answer> Client::waitFor(uint32_t type, int timeoutMs)
  {
    std::optional<Answer> found;
    waitUntil(
      [&] {
        for (int i = 0; i < documentMessages.size(); ++i)
        {
          if (documentMessages[i].type == type)
          {
            found = documentMessages.takeAt(i);
            return true;
          }
        }
        return false;
      },
      timeoutMs);
    return found;
  }

  std::optional<MessageDocumentSubscribeResponse> Client::waitSubscribed(int timeoutMs)
  {
    return waitFor<MessageDocumentSubscribeResponse>(MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE, timeoutMs);
  }

  std::optional<MessageDocumentSubscribeResponse> Client::subscribeAndWait(const QByteArray& documentId,
                                                                           uint32_t wireId, const QString& password,
                                                                           DocumentPasswordType type, int timeoutMs)
  {
    send(subscribe(documentId, wireId, password, type));
    return waitSubscribed(timeoutMs);
  }

  std::optional<MessageDocumentNewResponse> Client::createAndWait(const QByteArray& documentId, uint32_t wireId,
                                                                  const QString& name, const QByteArray& type,
                                                                  int timeoutMs)
  {
    MessageDocumentNew request;
    request.wireId = wireId;
    request.entry.name = name;
    request.entry.type = type;
    request.entry.id = documentId;
    send(request);
    return waitFor<MessageDocumentNewResponse>(MESSAGE_DOCUMENT_NEW_RESPONSE, timeoutMs);
  }

  bool Client::waitForNodeSyncLine(const QString& line, int timeoutMs)
  {
    return waitUntil([&] { return nodeSyncLines.contains(line); }, timeoutMs);
  }

  std::optional<QString> Client::waitForShutdown(int timeoutMs)
  {
    if (!waitUntil([this] { return !shutdownReasons.isEmpty(); }, timeoutMs))
      return std::nullopt;
    return shutdownReasons.first();
  }

  bool Client::quietFor(int ms)
  {
    const int before = int(documentMessages.size() + documentErrors.size());
    waitUntil([] { return false; }, ms);
    return int(documentMessages.size() + documentErrors.size()) == before;
  }

  void Client::receiveData(int stream, const QByteArray& data)
  {
    if (stream == 8)
    {
      QString error;
      if (const auto answers = decodeDocumentStream(data, &error))
        documentMessages += *answers;
      else
        documentErrors << error;
      return;
    }
    if (stream == 2)
    {
      nodeSyncLines << DocConnTest::decodeNodeSync(data);
      return;
    }
    if (stream == 10)
    {
      if (const auto messages = RawEngine::decode(stream, data))
      {
        for (const RawEngine::Message& message : *messages)
          flushAnswers << message.number;
      }
      return;
    }
    if (stream != 0)
      return;
    const auto messages = RawEngine::decode(stream, data);
    if (!messages)
      return;
    for (const RawEngine::Message& message : *messages)
    {
      ++m_handshakeMessages;
      if (message.type == MESSAGE_HAND_SHAKE_SET_CONNECTION_ID)
        m_connectionId = message.number;
      else if (message.type == MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE)
        m_credentialsAnswered = true;
      else if (message.type == MESSAGE_CONNECTION_SHUTDOWN)
        shutdownReasons << message.text;
    }
  }

  std::shared_ptr<ServerDocument> addDocument(TandelServer& server, const QByteArray& id, const QString& name,
                                              DocumentState state, const QString& mainPassword,
                                              const QString& accessPassword)
  {
    auto document = ServerDocument::create(*server.typeRegistry(), server.shared_from_this());
    document->setDocumentId(id);
    document->setDocumentName(name);
    document->setDocumentType("server-test");
    document->setDocumentState(state);
    document->setCreatedTimestamp(Torvik::TimeStamp::currentTime());
    document->setModifiedTimestamp(Torvik::TimeStamp::currentTime());
    auto root = std::make_shared<ServerNode>(document.get());
    root->setGuid(id + "-root");
    root->setTypeName("root");
    document->setRootNode(root);
    document->setHasDefinedRootNode(true);
    if (!mainPassword.isEmpty())
    {
      ServerDocumentPassword password;
      password.setPassword(mainPassword);
      document->passwords().setPassword(password, DocumentPasswordMain);
    }
    if (!accessPassword.isEmpty())
    {
      ServerDocumentPassword password;
      password.setPassword(accessPassword);
      document->passwords().setPassword(password, DocumentPasswordAccess);
    }
    if (!server.documents() || !server.documents()->addDocument(document, false))
      return nullptr;
    // The root's type, so that the tree can be introduced to clients.
    auto types = std::make_shared<ServerDocumentNodeTypes>("server-test");
    ServerNodeTypeDefinition rootType;
    rootType.setName("root");
    types->addType(rootType);
    document->setNodeTypes(types);
    return document;
  }
} // namespace DocHandlerTest
