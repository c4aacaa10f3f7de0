// DocumentJSONTestSupport.cpp - the server, document and client of the
// document JSON tests.
#include "support/DocumentJSONTestSupport.hpp"

#include "support/DocConnTestSupport.hpp"
#include "support/NodeTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/User.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Attrix/AttributeAsset.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Torvik/formats/Blake3.hpp>
#include <Wendrel/BundleCore.hpp>

#include <gtest/gtest.h>

namespace DocumentJSONTest
{
  using namespace Tandel;

  namespace
  {
    constexpr uint32_t NumberVectorType = 0x01000009u;

    // Appends the four bytes of each value in the byte order of the host, so n values give 4n
    // bytes: {1, 2, 3} gives 12 bytes, which `sampleDocument` passes on with the element count 3.
    QByteArray numberBytes(std::initializer_list<int32_t> values)
    {
      QByteArray bytes;
      for (int32_t value : values)
        bytes.append(reinterpret_cast<const char*>(&value), 4);
      return bytes;
    }

    // The new node takes its document from `parent`, which must therefore belong to one already.
    // Guid, name and type are set before the node is linked, so the tree receives a child that is
    // already described.
    std::shared_ptr<ServerNode> addChild(const std::shared_ptr<ServerNode>& parent, const QByteArray& name,
                                         const QByteArray& type)
    {
      auto node = std::make_shared<ServerNode>(parent->document());
      node->setGuid(generateUuid());
      node->setName(name);
      node->setTypeName(type);
      parent->addChildNode(node, true);
      return node;
    }

    // The attribute holds the public hash as hex text, not as raw bytes: a 32-byte hash becomes 64
    // characters. Nothing here looks into the asset store, which lets `sampleDocument` also refer
    // to an asset that is not there.
    void addAsset(const std::shared_ptr<ServerNode>& node, const QByteArray& publicHash)
    {
      Attrix::AttributeAsset asset;
      asset = QString::fromLatin1(publicHash.toHex());
      node->addChildAttribute(ServerAttributeSimple::createAttr(node->document(), "picture", asset), true);
    }
  } // namespace

  // Walks both trees together and pairs children by position, so the order of siblings counts too.
  // The nested traces put the names from the root down to the differing node into a failure
  // message.
  void expectSameShape(const ServerNode& expected, const ServerNode& actual)
  {
    SCOPED_TRACE(expected.name().toStdString());
    EXPECT_EQ(actual.typeName(), expected.typeName());
    EXPECT_EQ(actual.name(), expected.name());
    const auto valuesOf = [](const ServerNode& node) {
      QList<QPair<QByteArray, QByteArray>> values;
      for (const auto& [name, attribute] : node.childAttributes())
      {
        // Unset attributes are left out, so a tree that has an attribute without a value matches
        // one that lacks the attribute.
        if (!attribute->valueHasBeenSet())
          continue;
        if (auto* simple = attribute->asSimpleAttribute())
          values << qMakePair(name, simple->serializedValue());
        else if (auto* vector = attribute->asVectorContainerAttribute())
          values << qMakePair(name, vector->values() + "#" + QByteArray::number(vector->size()));
      }
      return values;
    };
    EXPECT_EQ(valuesOf(actual), valuesOf(expected));
    // The loop below checks only `a` against its end, so `b` stays in range only when the sizes
    // agree. A mismatch leaves this call alone; the caller goes on with the next sibling.
    ASSERT_EQ(actual.childNodes().size(), expected.childNodes().size());
    auto a = expected.childNodes().begin();
    auto b = actual.childNodes().begin();
    for (; a != expected.childNodes().end(); ++a, ++b)
      expectSameShape(*a->second, *b->second);
  }

  // Depth-first with a stack of its own instead of recursion. The root comes first, but the last
  // child pushed is taken first, so siblings come out in reverse; compare the result as a set or
  // against another call on an equal tree.
  QList<QByteArray> guidsOf(const ServerNode& root)
  {
    QList<QByteArray> guids;
    std::vector<const ServerNode*> pending{&root};
    while (!pending.empty())
    {
      const ServerNode* node = pending.back();
      pending.pop_back();
      guids << node->guid();
      for (const auto& [name, child] : node->childNodes())
        pending.push_back(child.get());
    }
    return guids;
  }

  // Client

  Client::Client(TandelTest::ServerFixture& fixture, int32_t userId)
  {
    RawEngine::Client& engine = fixture.addInProcessClient({}, userId, "docjson");
    clientEnd = engine.clientEnd();
    serverEnd = engine.serverEnd();
    connection = engine.attachedConnection();
    // Both handlers capture `this` while the engine belongs to the fixture, so the fixture must
    // drop its clients before this object is destroyed.
    engine.onStream(8, [this](const QByteArray& data) { answers << data; });
    engine.onStream(0, [this](const QByteArray&) { ++controlMessages; });
  }

  // The raw client (owned by the fixture) goes first: see `Server`.
  Client::~Client() = default;

  void Client::send(const MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    // Written for the protocol version of the server's own connection; `nextMessage` reads the
    // answers with the same version.
    MessageWriter writer(bundle, nullptr, connection->protocolVersion());
    message.write(writer);
    clientEnd->addDataToWriteStream(8, bundle.packet());
  }

  bool Client::nextMessage(uint32_t type, MessageObject& message)
  {
    // The transport may join several messages of the stream into one
    // bundle: each is read in turn, the pushes of the document list are
    // passed over.
    const auto take = [&]() -> int {
      while (!answers.isEmpty())
      {
        const Wendrel::BundleCore bundle(answers.takeFirst());
        MessageReader reader(bundle, nullptr, connection->protocolVersion());
        try
        {
          while (!reader.atEnd())
          {
            const uint32_t read = uint32_t(reader.readMessageType());
            if (read == type)
            {
              message.read(reader);
              return 1;
            }
            // The reader gets to the next message only by reading the fields of this one, so each
            // type that may be passed over needs its class here. Another type cannot be stepped
            // across and ends the wait with a test failure.
            std::unique_ptr<MessageObject> skipped;
            if (read == MESSAGE_DOCUMENT_INFO_LIST)
              skipped = std::make_unique<MessageDocumentInfoList>();
            else if (read == MESSAGE_DOCUMENT_INFO_UPDATE)
              skipped = std::make_unique<MessageDocumentInfoUpdate>();
            else if (read == MESSAGE_DOCUMENT_CHANGE_STATE)
              skipped = std::make_unique<MessageDocumentChangeState>();
            if (!skipped)
            {
              ADD_FAILURE() << "unexpected message " << read << " waiting for " << type;
              return -1;
            }
            skipped->read(reader);
          }
        }
        catch (const std::exception& error)
        {
          ADD_FAILURE() << "the answer does not read: " << error.what();
          return -1;
        }
      }
      return 0;
    };
    // `take` gives 1 for a match, 0 when the queue has run dry and -1 after a recorded failure.
    // Only 0 keeps the wait going, so an unreadable answer ends it at once; after a time-out the 0
    // remains and the call returns false.
    int result = 0;
    DocConnTest::waitUntil([&] {
      result = take();
      return result != 0;
    });
    return result == 1;
  }

  // Server

  Server::Server()
    : storedPrivate(32, '\x11'), storedAsset(Torvik::Blake3::hash(storedPrivate)), missingAsset(32, '\x22')
  {
    fixture.useNodeTestTypes();
  }

  Server::~Server()
  {
    // The raw clients first: their stream handlers feed the adapters.
    fixture.dropClients();
    clients.clear();
  }

  bool Server::start() { return fixture.start(); }

  // Client references handed out by `addClient` end here, and the user ids start again at 2000.
  bool Server::restart()
  {
    fixture.dropClients();
    clients.clear();
    return fixture.restart(true, false);
  }

  std::shared_ptr<ServerDocument> Server::sampleDocument()
  {
    // `storedAsset` is the Blake3 hash of `storedPrivate`, which the class must declare first so
    // that it is built first. `missingAsset` is deliberately not entered, so the sample holds one
    // asset reference that resolves and one that does not.
    server().assetStorage()->createOrFindItem(storedPrivate, storedAsset, 1234, QStringLiteral("photo.png"));
    auto doc = ServerDocument::create(*server().typeRegistry(), fixture.server);
    doc->setDocumentId(generateUuid());
    doc->setDocumentName(QStringLiteral("exported"));
    doc->setDocumentType("node-test");
    ServerDocumentPassword main;
    main.setPassword(QString::fromLatin1(SamplePassword));
    doc->passwords().setPassword(main, DocumentPasswordMain);
    auto root = std::make_shared<ServerNode>(doc.get());
    root->setGuid(generateUuid());
    root->setName("root");
    root->setTypeName("test_root");
    doc->setRootNode(root);
    doc->setHasDefinedRootNode(true);
    // The document is listed with its password and a bare root; the values and children below are
    // added to a document the server already knows.
    EXPECT_TRUE(server().documents()->addDocument(doc, true));
    root->setStringAttributeValue("label", QStringLiteral("top"));
    auto first = addChild(root, "first", "test_item");
    first->setIntAttributeValue("count", 7);
    // The quotes must be escaped in JSON, so a round trip of this value also tests the escaping.
    first->setStringAttributeValue("label", QStringLiteral("quoted \"text\""));
    addAsset(first, storedAsset);
    auto child = addChild(first, "child", "test_item");
    child->setIntAttributeValue("count", -3);
    auto second = addChild(root, "second", "test_item");
    addAsset(second, missingAsset);
    auto vectors = addChild(root, "vectors", "test_vector");
    vectors->addChildAttribute(std::make_shared<ServerAttributeVectorContainer>(
                                 doc.get(), "numbers", numberBytes({1, 2, 3}), 3, NumberVectorType),
                               true);
    return doc;
  }

  std::optional<DocumentJSON> Server::exportOf(const std::shared_ptr<ServerDocument>& document)
  {
    // The export arrives through a callback, so the result stays empty until that has run; an
    // empty return means that it did not come in time.
    std::optional<DocumentJSON> result;
    document->requestDocumentJSON(server().mainThreadExecutor(),
                                  [&result](const DocumentJSON& json) { result = json; });
    waitUntil([&] { return result.has_value(); });
    return result;
  }

  Client& Server::addClient()
  {
    // The ids follow the number of clients: the first gets 2000, the second 2001. Each client has
    // its own allocation, so earlier references and the `this` in its handlers stay valid when the
    // vector grows.
    clients.push_back(std::make_unique<Client>(fixture, 2000 + int32_t(clients.size())));
    return *clients.back();
  }
} // namespace DocumentJSONTest
