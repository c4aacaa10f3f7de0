// JSONStoreTestSupport.cpp - the fixture document of the file store tests.
#include "support/JSONStoreTestSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

namespace TandelTest
{
  using namespace Tandel;

  QString goldenStoreRoot()
  {
    const QString data = qEnvironmentVariable("ZORV_TEST_DATA");
    if (!data.isEmpty())
      return data + QStringLiteral("/jsonstore");
    return QStringLiteral(TANDEL_SOURCE_DIR "/Tandel/tests/data/jsonstore");
  }

  std::unique_ptr<JSONStorageDocument> makeFixtureDocument(Wendrel::TypeRegistry& registry)
  {
    auto doc = std::make_unique<JSONStorageDocument>();
    doc->setDocumentId(FixtureDocumentId);
    doc->setDocumentType("node-sql-test");
    doc->setDocumentName(QStringLiteral("Fixture \"canvas\" \\ \u00fc\u20ac"));
    doc->setDocumentVersion(1);
    doc->setDocumentState(DocumentStateActiveAutosave);
    doc->setSize(1234);
    doc->setCreatedTimestamp(Torvik::TimeStamp(QDateTime(QDate(2024, 3, 1), QTime(9, 15, 0), Qt::UTC)));
    doc->setModifiedTimestamp(Torvik::TimeStamp(QDateTime(QDate(2024, 3, 2), QTime(10, 0, 30, 500), Qt::UTC)));
    ServerDocumentPasswords passwords;
    ServerDocumentPassword main;
    main.set("bcrypt", "$2b$12$abcdefghijklmnopqrstuu", "$2b$12$abcdefghijklmnopqrstuuMNOPQRSTUVWXYZ0123456789abcde");
    passwords.setPassword(main, DocumentPasswordMain);
    doc->setPasswords(passwords);
    doc->setNodeTypes(testNodeTypes());

    auto node = [&](const QByteArray& id, const QByteArray& type, const QByteArray& name, const QByteArray& parent) {
      auto record = std::make_shared<JSONStorageNode>();
      record->id = id;
      record->type = type;
      record->name = name;
      record->parentId = parent;
      doc->addNode(record);
      return record;
    };
    const QByteArray rootId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const QByteArray aId = "a1b2c3d4-0000-4000-8000-000000000001";
    const QByteArray bId = "a1b2c3d4-0000-4000-8000-000000000002";
    const QByteArray cId = "a1b2c3d4-0000-4000-8000-000000000003";
    auto root = node(rootId, "test_root", "root", QByteArray());
    root->setSimpleValue("title", encode(registry, Text, QStringLiteral("Fixture title")));
    auto a = node(aId, "test_item", "item \"a\"", rootId);
    a->setSimpleValue("label", encode(registry, Text, QStringLiteral("line\nbreak \"quoted\" </tag>")));
    a->setSimpleValue("count", encode(registry, Int, 42));
    a->setSimpleValue("asset", encode(registry, Asset, QString::fromLatin1(FixtureAssetHex)));
    a->setVectorValues("numbers", encode(registry, Int, 1) + encode(registry, Int, 2) + encode(registry, Int, 3), 3);
    auto b = node(bId, "test_item", "b", rootId);
    b->setVectorValues("tags",
                       encode(registry, Text, QStringLiteral("x")) + encode(registry, Text, QStringLiteral("yz")), 2);
    b->setSimpleValue("ratio", encode(registry, Float, 0.5));
    auto c = node(cId, "test_item", "c", aId);
    c->setSimpleValue("flag", encode(registry, Bool, true));
    doc->setRootNodeId(rootId);
    return doc;
  }

  std::shared_ptr<ServerDocument> newLiveDocument(Wendrel::TypeRegistry& registry,
                                                  const std::shared_ptr<FakeServer>& server, const QByteArray& id)
  {
    auto doc = ServerDocument::create(registry, server);
    doc->setDocumentId(id);
    doc->setDocumentName(QStringLiteral("Document"));
    doc->setDocumentType("node-sql-test");
    doc->setNodeTypes(server->types->documentType("node-sql-test"));
    return doc;
  }

  namespace
  {
    std::shared_ptr<ServerNode> liveNode(ServerDocument& doc, const QByteArray& guid, const QByteArray& type)
    {
      auto node = std::make_shared<ServerNode>(&doc);
      node->setGuid(guid);
      node->setTypeName(type);
      node->setName("name of " + guid);
      return node;
    }

    void addVector(ServerNode& node, const QByteArray& name, unsigned int type, const QByteArray& bytes, uint32_t count)
    {
      node.addChildAttribute(
        std::make_shared<ServerAttributeVectorContainer>(node.document(), name, bytes, count, type), false);
    }
  } // namespace

  void buildSampleTree(Wendrel::TypeRegistry& registry, ServerDocument& doc)
  {
    auto root = liveNode(doc, doc.documentId() + "-root", "test_root");
    setLiveSimple(registry, *root, "title", Text, QStringLiteral("Title \"quoted\""), false);
    auto a = liveNode(doc, "item-a", "test_item");
    auto child = liveNode(doc, "item-a-child", "test_item");
    auto b = liveNode(doc, "item-b", "test_item");
    root->addChildNode(a, false);
    root->addChildNode(b, false);
    a->addChildNode(child, false);
    setLiveSimple(registry, *a, "label", Text, QStringLiteral("A \u00fc\n"), false);
    setLiveSimple(registry, *a, "count", Int, 42, false);
    setLiveSimple(registry, *a, "asset", Asset, QString::fromLatin1(FixtureAssetHex), false);
    addVector(*a, "numbers", Vector | Int, encode(registry, Int, 7) + encode(registry, Int, 8), 2);
    setLiveSimple(registry, *child, "flag", Bool, true, false);
    // Never set: not stored.
    child->addChildAttribute(std::make_shared<ServerAttributeSimple>(&doc, "label", Text), false);
    addVector(*b, "tags", Vector | Text,
              encode(registry, Text, QStringLiteral("x")) + encode(registry, Text, QStringLiteral("long tag")) +
                encode(registry, Text, QStringLiteral("")),
              3);
    addVector(*b, "weights", Vector | Float, encode(registry, Float, 0.25) + encode(registry, Float, 2.5), 2);
    doc.setRootNode(root);
    doc.setHasDefinedRootNode(true);
  }

  std::shared_ptr<ServerNode> findByGuid(ServerNode& root, const QByteArray& guid)
  {
    if (root.guid() == guid)
      return root.shared_from_this();
    for (const auto& [name, child] : root.childNodes())
    {
      if (auto found = findByGuid(*child, guid))
        return found;
    }
    return nullptr;
  }

  void setLiveSimple(Wendrel::TypeRegistry& registry, ServerNode& node, const QByteArray& name, unsigned int type,
                     const QVariant& value, bool record)
  {
    const QByteArray bytes = encode(registry, type, value);
    if (auto existing = node.childAttribute(name); existing && existing->asSimpleAttribute())
    {
      existing->asSimpleAttribute()->setSerializedValue(bytes, ServerAttributeSimple::ServerClientId);
      return;
    }
    node.addChildAttribute(std::make_shared<ServerAttributeSimple>(node.document(), name, bytes, type), record);
  }

  void eraseLiveVectorElement(ServerNode& node, const QByteArray& name, int index)
  {
    auto attribute = node.childAttribute(name);
    ASSERT_TRUE(attribute && attribute->asVectorContainerAttribute());
    ASSERT_TRUE(
      attribute->asVectorContainerAttribute()->elementErase(uint64_t(index), ServerAttributeSimple::ServerClientId));
  }

  void expectSameTree(const ServerNode& expected, const ServerNode& actual)
  {
    SCOPED_TRACE(expected.guid().toStdString());
    EXPECT_EQ(actual.guid(), expected.guid());
    EXPECT_EQ(actual.typeName(), expected.typeName());
    EXPECT_EQ(actual.name(), expected.name());
    // Attributes whose value was never set are not stored.
    QList<QPair<QByteArray, QByteArray>> want, got;
    for (const auto& [name, attribute] : expected.childAttributes())
    {
      if (!attribute->valueHasBeenSet())
        continue;
      if (auto* simple = attribute->asSimpleAttribute())
        want << qMakePair(name, simple->serializedValue());
      else if (auto* vector = attribute->asVectorContainerAttribute())
        want << qMakePair(name, vector->values() + "#" + QByteArray::number(vector->size()));
    }
    for (const auto& [name, attribute] : actual.childAttributes())
    {
      if (auto* simple = attribute->asSimpleAttribute())
        got << qMakePair(name, simple->serializedValue());
      else if (auto* vector = attribute->asVectorContainerAttribute())
        got << qMakePair(name, vector->values() + "#" + QByteArray::number(vector->size()));
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(actual.childNodes().size(), expected.childNodes().size());
    auto a = expected.childNodes().begin();
    auto b = actual.childNodes().begin();
    for (; a != expected.childNodes().end(); ++a, ++b)
    {
      EXPECT_EQ(b->first, a->first);
      EXPECT_EQ(b->second->parent(), &actual);
      expectSameTree(*a->second, *b->second);
    }
  }

  QByteArray readAll(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return QByteArray();
    return file.readAll();
  }

  void writeFile(const QString& path, const QByteArray& bytes)
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
} // namespace TandelTest
