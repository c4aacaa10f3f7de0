// JSONStoreTestSupport.cpp - the fixture document of the file store tests.
#include "JSONStoreTestSupport.hpp"

#include <Tandel/JSONStorageDocument.hpp>
#include <Tandel/ServerDocument.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

namespace TandelTest
{
  using namespace Tandel;

  QString goldenStoreRoot()
  {
    // An unset and an empty variable count the same. With /srv/data the result is
    // /srv/data/jsonstore; otherwise the path compiled in from the source tree is used.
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
    // The name holds a quote, a backslash, and characters of two and three UTF-8 bytes, so both
    // escaping and encoding are exercised.
    doc->setDocumentName(QStringLiteral("Fixture \"canvas\" \\ \u00fc\u20ac"));
    doc->setDocumentVersion(1);
    doc->setDocumentState(DocumentStateActiveAutosave);
    doc->setSize(1234);
    doc->setCreatedTimestamp(Torvik::TimeStamp(QDateTime(QDate(2024, 3, 1), QTime(9, 15, 0), Qt::UTC)));
    // Half a second past the full second, unlike the creation time, so a lost fraction shows. Both
    // times are UTC and do not shift with the machine's time zone.
    doc->setModifiedTimestamp(Torvik::TimeStamp(QDateTime(QDate(2024, 3, 2), QTime(10, 0, 30, 500), Qt::UTC)));
    ServerDocumentPasswords passwords;
    // The third string starts with the second, as a bcrypt hash carries its salt in front.
    passwords.main().set("bcrypt", "$2b$12$abcdefghijklmnopqrstuu",
                         "$2b$12$abcdefghijklmnopqrstuuMNOPQRSTUVWXYZ0123456789abcde");
    doc->setPasswords(passwords);
    // The attributes set below use names and types that testNodeTypes() declares; keep the two in
    // step.
    doc->setNodeTypes(testNodeTypes());

    // Adds the record to the document first and returns it, so the values are filled in afterwards
    // through the returned pointer.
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
    // The empty parent id marks the top node; the same id is given to setRootNodeId() at the end.
    auto root = node(rootId, "test_root", "root", QByteArray());
    root->setSimpleValue("title", encode(registry, Text, QStringLiteral("Fixture title")));
    auto a = node(aId, "test_item", "item \"a\"", rootId);
    a->setSimpleValue("label", encode(registry, Text, QStringLiteral("line\nbreak \"quoted\" </tag>")));
    a->setSimpleValue("count", encode(registry, Int, 42));
    a->setSimpleValue("asset", encode(registry, Asset, QString::fromLatin1(FixtureAssetHex)));
    // A vector is its encoded elements joined end to end, with the count passed separately: three
    // integers, so 3. The count must follow when an element is added.
    a->setVectorValues("numbers",
                       encode(registry, Int, 1) + encode(registry, Int, 2) + encode(registry, Int, 3), 3);
    auto b = node(bId, "test_item", "b", rootId);
    b->setVectorValues("tags", encode(registry, Text, QStringLiteral("x")) + encode(registry, Text, QStringLiteral("yz")),
                       2);
    // 0.5 is exact in binary, so no rounding enters the fixture.
    b->setSimpleValue("ratio", encode(registry, Float, 0.5));
    // Child of a, not of the root, which gives a third level: root, a, c.
    auto c = node(cId, "test_item", "c", aId);
    c->setSimpleValue("flag", encode(registry, Bool, true));
    doc->setRootNodeId(rootId);
    return doc;
  }

  QByteArray readAll(const QString& path)
  {
    QFile file(path);
    // A file that cannot be opened gives the same empty result as an empty file.
    if (!file.open(QIODevice::ReadOnly))
      return QByteArray();
    return file.readAll();
  }

  void writeFile(const QString& path, const QByteArray& bytes)
  {
    QFile file(path);
    // A fatal assertion returns only from this helper, which must therefore return void; the
    // calling test goes on unless it checks for the failure itself.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
} // namespace TandelTest
