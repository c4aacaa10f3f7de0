// DocConnTestSupport.cpp - the client side of the node-sync stream for the
// document-connection tests.
#include "support/DocConnTestSupport.hpp"

#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/User.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <stdexcept>

namespace DocConnTest
{
  using namespace Tandel;

  namespace
  {
    QString text(Tandel::MessageReader& reader, unsigned limit)
    {
      QByteArray bytes;
      reader.readString(bytes, limit);
      return QString::fromUtf8(bytes);
    }

    QString binary(Tandel::MessageReader& reader)
    {
      QByteArray bytes;
      reader.readBinary(bytes, 100000000);
      return QString::fromLatin1(bytes.toHex());
    }

    QString u32(Tandel::MessageReader& reader) { return QString::number(reader.readValue<uint32_t>()); }

    QString decodeOne(uint32_t type, Tandel::MessageReader& r)
    {
      switch (type)
      {
      case MESSAGE_DOCUMENT_CONNECTION_ACTIVE:
        return "active " + u32(r);
      case MESSAGE_DOCUMENT_BEGIN:
        return "doc-begin";
      case MESSAGE_DOCUMENT_END:
        return "doc-end";
      case MESSAGE_TRANSACTION_BEGIN:
        return "tb " + QString::number(r.readValue<uint64_t>());
      case MESSAGE_TRANSACTION_END:
      {
        const QString id = QString::number(r.readValue<uint64_t>());
        const QString reply = QString::number(r.readValue<int32_t>());
        const int32_t count = r.readValue<int32_t>();
        if (count < 0 || count > 1000)
          throw std::invalid_argument("bad entry count");
        for (int32_t i = 0; i < count; ++i)
        {
          (void)text(r, 100);
          (void)text(r, 100);
        }
        return "te " + id + " " + reply;
      }
      case MESSAGE_TRANSACTION_RESPONSE:
      {
        const QString id = QString::number(r.readValue<uint64_t>());
        const QString result = QString::number(r.readValue<int32_t>());
        const QString message = text(r, 1000);
        const QString code = QString::number(r.readValue<int32_t>());
        return "response " + id + " " + result + " " + code + " " + message;
      }
      case MESSAGE_NODE_INTRODUCE_ROOT:
      case MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT:
      case MESSAGE_NODE_INTRODUCE:
      {
        const QString kind = type == MESSAGE_NODE_INTRODUCE_ROOT ? "root"
                             : type == MESSAGE_NODE_INTRODUCE    ? "node"
                                                                 : "troot";
        const QString guid = text(r, 100);
        const QString w = u32(r);
        const QString p = u32(r);
        const QString typeName = text(r, 100);
        const QString name = text(r, 128);
        return kind + " " + guid + " w" + w + " p" + p + " " + typeName + " " + name;
      }
      case MESSAGE_NODE_HOST_CHANGE:
      {
        const QString p = u32(r);
        return "host p" + p + " w" + u32(r);
      }
      case MESSAGE_NODE_DELETE_BY_GUID:
      {
        const QString guid = text(r, 100);
        return "delete " + guid + " " + u32(r);
      }
      case MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE:
      {
        const QString w = u32(r);
        const QString h = u32(r);
        const QString t = u32(r);
        const QString name = text(r, 128);
        return "attr w" + w + " h" + h + " " + t + " " + name + " " + binary(r);
      }
      case MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID:
      {
        const QString w = u32(r);
        const QString h = u32(r);
        const QString t = u32(r);
        return "attr-id w" + w + " h" + h + " " + t + " " + text(r, 128);
      }
      case MESSAGE_ATTRIBUTE_SIMPLE_CHANGE:
      {
        const QString w = u32(r);
        return "set w" + w + " " + binary(r);
      }
      case MESSAGE_ATTRIBUTE_LOCK:
      {
        const QString w = u32(r);
        return "lock w" + w + " " + u32(r);
      }
      case MESSAGE_ATTRIBUTE_UNLOCK:
        return "unlock w" + u32(r);
      case MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL:
      {
        const QString h = u32(r);
        const QString w = u32(r);
        const QString t = u32(r);
        const QString name = text(r, 128);
        const QString count = u32(r);
        return "vec h" + h + " w" + w + " " + t + " " + name + " " + count + " " + binary(r);
      }
      case MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT:
      case MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED:
      {
        const QString w = u32(r);
        const QString index = u32(r);
        return QString(type == MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT ? "vins" : "vset") + " w" + w + " " + index +
               " " + binary(r);
      }
      case MESSAGE_ATTRIBUTE_VECTOR_CHANGE:
      {
        const QString w = u32(r);
        const QString count = u32(r);
        return "vchange w" + w + " " + count + " " + binary(r);
      }
      case MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED:
      {
        const QString w = u32(r);
        return "verase w" + w + " " + u32(r);
      }
      default:
        throw std::invalid_argument(("unknown message " + QByteArray::number(type)).toStdString());
      }
    }
  } // namespace

  QStringList decodeNodeSync(const QByteArray& bytes)
  {
    QStringList lines;
    const Wendrel::BundleCore bundle(bytes);
    Tandel::MessageReader reader(bundle, nullptr, Tandel::ProtocolVersion_3_2_0);
    try
    {
      while (!reader.atEnd())
      {
        const uint32_t type = reader.readMessageType();
        lines << decodeOne(type, reader);
      }
    }
    catch (const std::exception& e)
    {
      lines << QStringLiteral("error %1").arg(QString::fromUtf8(e.what()));
    }
    return lines;
  }

  QStringList withoutBrackets(const QStringList& lines)
  {
    QStringList out;
    for (const QString& line : lines)
    {
      if (line.startsWith("tb ") || line.startsWith("te ") || line.startsWith("active "))
        continue;
      out << line;
    }
    return out;
  }

  namespace
  {
    void appendWord(QByteArray& bytes, uint32_t value) { bytes.append(reinterpret_cast<const char*>(&value), 4); }

    void appendText(QByteArray& bytes, const QByteArray& value)
    {
      appendWord(bytes, uint32_t(value.size()));
      bytes.append(value);
      while (bytes.size() % 4)
        bytes.append('\0');
    }
  } // namespace

  NodeSyncBundle& NodeSyncBundle::active(uint32_t wireId)
  {
    appendWord(m_bytes, MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
    appendWord(m_bytes, wireId);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::transactionBegin(uint64_t id)
  {
    appendWord(m_bytes, MESSAGE_TRANSACTION_BEGIN);
    m_bytes.append(reinterpret_cast<const char*>(&id), 8);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::transactionEnd(uint64_t id, int32_t reply)
  {
    appendWord(m_bytes, MESSAGE_TRANSACTION_END);
    m_bytes.append(reinterpret_cast<const char*>(&id), 8);
    appendWord(m_bytes, uint32_t(reply));
    appendWord(m_bytes, 0);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::nodeIntroduce(uint32_t type, const QByteArray& guid, uint32_t id, uint32_t parent,
                                                const QByteArray& typeName, const QByteArray& name)
  {
    appendWord(m_bytes, type);
    appendText(m_bytes, guid);
    appendWord(m_bytes, id);
    appendWord(m_bytes, parent);
    appendText(m_bytes, typeName);
    appendText(m_bytes, name);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::attributeSimpleChange(uint32_t id, const QByteArray& value)
  {
    appendWord(m_bytes, MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    appendWord(m_bytes, id);
    appendText(m_bytes, value);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::attributeLock(uint32_t id)
  {
    appendWord(m_bytes, MESSAGE_ATTRIBUTE_LOCK);
    appendWord(m_bytes, id);
    appendWord(m_bytes, 0);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::attributeUnlock(uint32_t id)
  {
    appendWord(m_bytes, MESSAGE_ATTRIBUTE_UNLOCK);
    appendWord(m_bytes, id);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::documentEnd()
  {
    appendWord(m_bytes, MESSAGE_DOCUMENT_END);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::raw(const QByteArray& bytes)
  {
    m_bytes.append(bytes);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::word(uint32_t value)
  {
    appendWord(m_bytes, value);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::text(const QByteArray& value)
  {
    appendText(m_bytes, value);
    return *this;
  }

  NodeSyncBundle& NodeSyncBundle::hostChange(uint32_t newParent, uint32_t node)
  {
    return word(MESSAGE_NODE_HOST_CHANGE).word(newParent).word(node);
  }

  NodeSyncBundle& NodeSyncBundle::deleteByGuid(const QByteArray& guid)
  {
    // The hidden flag is ignored on receipt.
    return word(MESSAGE_NODE_DELETE_BY_GUID).text(guid).word(0);
  }

  NodeSyncRecorder::~NodeSyncRecorder()
  {
    if (transport)
      transport->setReceiver(2, nullptr);
  }

  void NodeSyncRecorder::receiveData(int stream, const QByteArray& data)
  {
    if (stream != 2)
    {
      ++otherStreamMessages;
      if (onOtherStream)
        onOtherStream(stream, data);
      return;
    }
    const QStringList decoded = decodeNodeSync(data);
    bundles << decoded;
    lines << decoded;
  }

  void NodeSyncRecorder::attach(std::shared_ptr<Brisko::TransportManager> t)
  {
    transport = std::move(t);
    transport->setReceiver(2, this);
  }
} // namespace DocConnTest

// The engine-server world of the document-connection tests.

namespace DocConnTest
{
  using namespace Tandel;

  Tandel::ServerNodeSyncHandler& Client::handler() const
  {
    return *std::dynamic_pointer_cast<Tandel::ServerNodeSyncHandler>(
      connection->receiver(Tandel::ServerToClientConnection::STREAM_NODE_SYNC));
  }

  uint32_t Client::id() const { return connection->connectionId(); }

  std::shared_ptr<ServerDocumentConnection> Client::open(const std::shared_ptr<ServerDocument>& document,
                                                         uint32_t wireId, bool viewOnly)
  {
    connection->documents().add(wireId, document->documentId(), document);
    auto dc = handler().addDocumentConnection(wireId, viewOnly);
    document->sendDocumentToNewSubscriber(dc.get());
    return dc;
  }

  void Client::send(const NodeSyncBundle& bundle) const { clientEnd->addDataToWriteStream(2, bundle.bytes()); }

  std::unique_ptr<Client> attachClient(TandelTest::ServerFixture& fixture, const QMap<QByteArray, int32_t>& migrations,
                                       int32_t userId, const QByteArray& name)
  {
    auto client = std::make_unique<Client>();
    client->engine = &fixture.addInProcessClient(migrations, userId, name);
    client->clientEnd = client->engine->clientEnd();
    client->serverEnd = client->engine->serverEnd();
    client->connection = client->engine->attachedConnection();
    client->recorder = std::make_unique<NodeSyncRecorder>();
    client->recorder->transport = client->clientEnd;
    client->engine->onStream(
      2, [recorder = client->recorder.get()](const QByteArray& bundle) { recorder->receiveData(2, bundle); });
    return client;
  }

  World::World()
  {
    fixture = std::make_unique<TandelTest::ServerFixture>(TandelTest::ServerStorage::Files);
    fixture->installStreamReceivers = true;
    m_started = fixture->start();
  }

  World::~World()
  {
    // The raw clients (and with them the connections) go first, then the
    // recorders they fed.
    fixture->dropClients();
    clients.clear();
  }

  TandelServer& World::server() const { return fixture->tandel(); }

  std::shared_ptr<ServerDocument> World::makeDocument(const QByteArray& id)
  {
    auto types = std::make_shared<ServerDocumentNodeTypes>("docconn-test");
    const auto column = [](const QByteArray& name, uint32_t type) {
      ServerAttributeTypeDefinition definition;
      definition.name = name;
      definition.type = type;
      return definition;
    };
    ServerNodeTypeDefinition root;
    root.setName("test_root");
    root.addAttribute(column("value", 9));
    types->addType(root);
    ServerNodeTypeDefinition item;
    item.setName("item");
    item.addAttribute(column("value", 9));
    item.addAttribute(column("label", 35));
    item.addAttribute(column("points", 0x01000009u));
    types->addType(item);
    ServerNodeTypeDefinition future;
    future.setName("future");
    future.setModule("future-model");
    future.setVersion(9);
    future.addAttribute(column("value", 9));
    types->addType(future);
    ServerNodeTypeDefinition pointer;
    pointer.setName("pointer");
    pointer.setTransient(true);
    pointer.addAttribute(column("value", 9));
    types->addType(pointer);
    return fixture->makeDocument(id, "docconn-test", id + "-root", "test_root", types);
  }

  Client& World::addClient(const QMap<QByteArray, int32_t>& migrations)
  {
    clients.push_back(attachClient(*fixture, migrations, 1000 + int32_t(clients.size()), "docconn"));
    return *clients.back();
  }

  void World::settle()
  {
    // The in-process ends deliver through queued events: a few rounds of
    // the event loop deliver everything written so far.
    fixture->processEvents(5);
  }

  void World::receive(Client& client, const QByteArray& bundle)
  {
    client.handler().receiveData(2, bundle);
    settle();
  }

  std::shared_ptr<ServerNode> addNode(const std::shared_ptr<ServerNode>& parent, const QByteArray& name,
                                      const QByteArray& type)
  {
    auto node = std::make_shared<ServerNode>(parent->document());
    node->setGuid(parent->guid() + "/" + name);
    node->setName(name);
    node->setTypeName(type);
    parent->addChildNode(node, true);
    return node;
  }

  QByteArray numberBytes(int32_t value) { return QByteArray(reinterpret_cast<const char*>(&value), 4); }

  QString numberHex(int32_t value) { return QString::fromLatin1(numberBytes(value).toHex()); }

  std::shared_ptr<ServerAttributeSimple> addNumber(const std::shared_ptr<ServerNode>& node, const QByteArray& name,
                                                   int32_t value)
  {
    auto attribute = std::make_shared<ServerAttributeSimple>(node->document(), name, numberBytes(value), 9);
    node->addChildAttribute(attribute, true);
    return attribute;
  }
} // namespace DocConnTest

// Added for the permission, transaction and limit tests.

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/sync/HolderT.hpp>

namespace DocConnTest
{
  using namespace Tandel;

  std::shared_ptr<ServerDocument> makeTypedDocument(World& world, const QByteArray& id, const QByteArray& documentType)
  {
    const std::shared_ptr<ServerDocument> model = world.makeDocument(id);
    return world.fixture->makeDocument(id, documentType, id + "-root", "test_root", model->nodeTypes());
  }

  void bindAttributeReadId(ServerDocumentConnection& connection, uint32_t readId,
                           const std::shared_ptr<ServerAttribute>& attribute)
  {
    (void)connection.attributeIds().addItemByReadId(readId, attribute->id(), attribute);
  }

  NodeSyncBundle& appendTransactionResponse(NodeSyncBundle& bundle, uint64_t id, int32_t result, const QByteArray& text,
                                            int32_t code)
  {
    bundle.word(MESSAGE_TRANSACTION_RESPONSE);
    bundle.raw(QByteArray(reinterpret_cast<const char*>(&id), 8));
    bundle.word(uint32_t(result));
    bundle.word(uint32_t(text.size()));
    QByteArray padded = text;
    while (padded.size() % 4)
      padded.append('\0');
    bundle.raw(padded);
    bundle.word(uint32_t(code));
    return bundle;
  }

  NodeSyncBundle& appendVectorChange(NodeSyncBundle& bundle, uint32_t id, uint32_t count, const QByteArray& values)
  {
    bundle.word(MESSAGE_ATTRIBUTE_VECTOR_CHANGE);
    bundle.word(id);
    bundle.word(count);
    bundle.word(uint32_t(values.size()));
    QByteArray padded = values;
    while (padded.size() % 4)
      padded.append('\0');
    bundle.raw(padded);
    return bundle;
  }

  QStringList linesStartingWith(const QStringList& lines, const QString& prefix)
  {
    QStringList out;
    for (const QString& line : lines)
    {
      if (line.startsWith(prefix))
        out << line;
    }
    return out;
  }

  QString responseOf(const QStringList& lines, uint64_t id)
  {
    const QString prefix = QStringLiteral("response %1 ").arg(id);
    for (const QString& line : lines)
    {
      if (line.startsWith(prefix))
        return line.mid(prefix.size());
    }
    return QStringLiteral("none");
  }
} // namespace DocConnTest
