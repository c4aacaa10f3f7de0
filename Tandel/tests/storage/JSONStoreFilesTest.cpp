// JSONStoreFilesTest.cpp - the two files of a stored document: exact bytes
// against checked-in files, the backup twin, failed writes, broken files.
#include "support/JSONStoreTestSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/storage/JSONStoreSnapshotLock.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  QString fixtureFolder() { return goldenStoreRoot() + QLatin1Char('/') + QString::fromLatin1(FixtureDocumentId); }

  void expectSameDocument(JSONStorageDocument& expected, JSONStorageDocument& actual)
  {
    EXPECT_EQ(actual.documentId(), expected.documentId());
    EXPECT_EQ(actual.documentType(), expected.documentType());
    EXPECT_EQ(actual.documentName(), expected.documentName());
    EXPECT_EQ(actual.documentVersion(), expected.documentVersion());
    EXPECT_EQ(actual.documentState(), expected.documentState());
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_EQ(actual.createdTimestamp().seconds(), expected.createdTimestamp().seconds());
    EXPECT_EQ(actual.modifiedTimestamp().seconds(), expected.modifiedTimestamp().seconds());
    for (DocumentPasswordType type : {DocumentPasswordMain, DocumentPasswordAccess})
    {
      EXPECT_EQ(actual.passwords().password(type).scheme(), expected.passwords().password(type).scheme());
      EXPECT_EQ(actual.passwords().password(type).salt(), expected.passwords().password(type).salt());
      EXPECT_EQ(actual.passwords().password(type).hash(), expected.passwords().password(type).hash());
    }
    EXPECT_EQ(actual.rootNodeId(), expected.rootNodeId());
    ASSERT_EQ(actual.nodeCount(), expected.nodeCount());
    for (const auto& node : expected.nodes())
    {
      SCOPED_TRACE(node->id.toStdString());
      const auto other = actual.findNode(node->id, false);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->type, node->type);
      EXPECT_EQ(other->name, node->name);
      EXPECT_EQ(other->parentId, node->parentId);
      EXPECT_EQ(other->children, node->children);
      ASSERT_EQ(other->attributes.size(), node->attributes.size());
      for (int i = 0; i < node->attributes.size(); ++i)
      {
        EXPECT_EQ(other->attributes[i].first, node->attributes[i].first);
        const auto& a = node->attributes[i].second;
        const auto& b = other->attributes[i].second;
        ASSERT_EQ(bool(a->asSimpleAttribute()), bool(b->asSimpleAttribute()));
        if (a->asSimpleAttribute())
        {
          EXPECT_EQ(b->asSimpleAttribute()->value, a->asSimpleAttribute()->value);
        }
        else
        {
          EXPECT_EQ(b->asVectorContainerAttribute()->values, a->asVectorContainerAttribute()->values);
          EXPECT_EQ(b->asVectorContainerAttribute()->count, a->asVectorContainerAttribute()->count);
        }
      }
    }
  }

  std::unique_ptr<JSONStorageDocument> openFolder(const QString& folder)
  {
    auto doc = std::make_unique<JSONStorageDocument>();
    doc->setDirName(folder);
    doc->setNodeTypes(testNodeTypes());
    return doc;
  }

  void setFileTime(const QString& path, const QDateTime& time)
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
  }
} // namespace

// Writing the fixture gives exactly the checked-in bytes of both files.
TEST(JSONStoreFiles, WritesTheGoldenFiles)
{
  LogCapture log;
  QTemporaryDir temp;
  Wendrel::TypeRegistry registry;
  auto doc = makeFixtureDocument(registry);
  const QString folder = temp.path() + QLatin1Char('/') + QString::fromLatin1(FixtureDocumentId);
  doc->setDirName(folder);
  ASSERT_TRUE(doc->save()) << log.texts().join('\n').toStdString();
  EXPECT_FALSE(doc->isDirty());
  for (const char* name : {"document-info.json", "document-nodes.json"})
  {
    SCOPED_TRACE(name);
    const QByteArray written = readAll(folder + QLatin1Char('/') + QLatin1String(name));
    const QByteArray golden = readAll(fixtureFolder() + QLatin1Char('/') + QLatin1String(name));
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(written.toStdString(), golden.toStdString());
  }
  // Nothing else is left in the folder (no temporary or backup file).
  EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2);
}

// Reading the checked-in files gives the fixture's records.
TEST(JSONStoreFiles, ReadsTheGoldenFiles)
{
  LogCapture log;
  Wendrel::TypeRegistry registry;
  auto expected = makeFixtureDocument(registry);
  auto doc = openFolder(fixtureFolder());
  ASSERT_TRUE(doc->load()) << log.texts().join('\n').toStdString();
  expectSameDocument(*expected, *doc);
  EXPECT_FALSE(doc->isDirty());
  // The asset attribute's hash is found from the nodes and from the file.
  const QSet<QByteArray> assets{QByteArray::fromHex(FixtureAssetHex)};
  EXPECT_EQ(doc->nodeAssets(), assets);
  auto unloaded = openFolder(fixtureFolder());
  ASSERT_TRUE(unloaded->loadMetadataFromFile(true));
  EXPECT_EQ(unloaded->nodeAssets(), assets);
  // Written again, the records give the same bytes.
  EXPECT_EQ(doc->nodesJSON(), readAll(doc->nodedataFilename()));
  unloaded->setDocumentState(DocumentStateArchived);
  doc->setDocumentState(DocumentStateArchived);
}

// Which of a file and its ".backup" twin is read.
TEST(JSONStoreFiles, BackupRule)
{
  LogCapture log;
  QTemporaryDir temp;
  const QString path = temp.path() + QStringLiteral("/document-info.json");
  const QString backup = path + QStringLiteral(".backup");
  const QDateTime older = QDateTime::currentDateTimeUtc().addSecs(-3600);
  const QDateTime newer = QDateTime::currentDateTimeUtc();
  struct Case
  {
    const char* name;
    const char* main; // null: no file
    const char* twin; // null: no file
    bool twinIsNewer;
    const char* expected;
  };
  const Case cases[] = {
    {"no twin", "main", nullptr, false, "main"},  {"older twin", "main", "twin", false, "main"},
    {"newer twin", "main", "twin", true, "twin"}, {"empty main, older twin", "", "twin", false, "twin"},
    {"no main", nullptr, "twin", false, "twin"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    QFile::remove(path);
    QFile::remove(backup);
    if (c.main)
      writeFile(path, c.main);
    if (c.twin)
      writeFile(backup, c.twin);
    if (c.main && c.twin)
    {
      setFileTime(path, c.twinIsNewer ? older : newer);
      setFileTime(backup, c.twinIsNewer ? newer : older);
    }
    EXPECT_EQ(JSONStorageDocument::readFileWithBackup(path, 0), QByteArray(c.expected));
  }
}

// A metadata write that cannot replace the main file puts the text into the
// twin, which is then what is read; the main file keeps its old text.
TEST(JSONStoreFiles, FailedMetadataWriteGoesToTheBackup)
{
  LogCapture log;
  QTemporaryDir temp;
  Wendrel::TypeRegistry registry;
  auto doc = makeFixtureDocument(registry);
  const QString folder = temp.path() + QStringLiteral("/doc");
  doc->setDirName(folder);
  ASSERT_TRUE(doc->save());
  const QByteArray before = readAll(doc->metadataFilename());
  // A folder in the way of the rename: the temporary file is written but
  // cannot replace the target.
  ASSERT_TRUE(QFile::remove(doc->metadataFilename()));
  ASSERT_TRUE(QDir().mkpath(doc->metadataFilename()));
  doc->setDocumentName(QStringLiteral("Renamed"));
  EXPECT_TRUE(doc->saveMetadata());
  EXPECT_TRUE(QFileInfo(doc->metadataFilename()).isDir());
  EXPECT_NE(readAll(doc->metadataFilename() + QStringLiteral(".backup")), before);
  auto reread = openFolder(folder);
  ASSERT_TRUE(reread->loadMetadataFromFile(true));
  EXPECT_EQ(reread->documentName(), QStringLiteral("Renamed"));
  reread->setDocumentState(DocumentStateArchived);
  doc->setDocumentState(DocumentStateArchived);
}

// A node file that cannot be written (the file size limit) leaves the old
// file whole and the document dirty; the next save writes it.
TEST(JSONStoreFiles, FailedNodeWriteKeepsOldFileAndStaysDirty)
{
  LogCapture log;
  QTemporaryDir temp;
  Wendrel::TypeRegistry registry;
  auto doc = makeFixtureDocument(registry);
  doc->setDirName(temp.path() + QStringLiteral("/doc"));
  ASSERT_TRUE(doc->save());
  const QByteArray before = readAll(doc->nodedataFilename());

  auto big = std::make_shared<JSONStorageNode>();
  big->id = "big";
  big->type = "test_item";
  big->name = "big";
  big->parentId = doc->rootNodeId();
  big->setSimpleValue("label", encode(registry, Text, QString(4096, QLatin1Char('x'))));
  doc->addNode(big);
  ASSERT_TRUE(doc->isDirty());
  {
    // Writes beyond the limit fail with EFBIG instead of raising SIGXFSZ.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = rlim_t(before.size() + 100);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool saved = doc->saveNodedata();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
  }
  EXPECT_TRUE(doc->isDirty());
  EXPECT_EQ(readAll(doc->nodedataFilename()), before);
  EXPECT_EQ(QDir(doc->dirName()).entryList(QDir::Files).size(), 2) << "temporary file left behind";
  EXPECT_TRUE(doc->saveNodedata());
  EXPECT_FALSE(doc->isDirty());
  auto reread = openFolder(doc->dirName());
  ASSERT_TRUE(reread->load());
  EXPECT_TRUE(reread->findNode("big", false));
  reread->setDocumentState(DocumentStateArchived);
  doc->setDocumentState(DocumentStateArchived);
}

// A folder that cannot be made (its parent is a regular file) fails both
// writes; the document stays dirty.
TEST(JSONStoreFiles, UnwritableFolderFailsTheSave)
{
  LogCapture log;
  QTemporaryDir temp;
  writeFile(temp.path() + QStringLiteral("/file"), "x");
  Wendrel::TypeRegistry registry;
  auto doc = makeFixtureDocument(registry);
  doc->setDirName(temp.path() + QStringLiteral("/file/doc"));
  EXPECT_FALSE(doc->saveMetadata());
  EXPECT_FALSE(doc->saveNodedata());
  EXPECT_TRUE(doc->isDirty());
  doc->setDocumentState(DocumentStateArchived);
}

// Broken node files: a truncated file fails the load and stays as it was;
// nodes whose parents are missing (and loops) are dropped, the rest loads;
// over-deep chains are cut.
TEST(JSONStoreFiles, BrokenNodeFiles)
{
  QTemporaryDir temp;
  const QString folder = temp.path() + QStringLiteral("/doc");
  QDir().mkpath(folder);
  {
    LogCapture log;
    const QByteArray golden = readAll(fixtureFolder() + QStringLiteral("/document-nodes.json"));
    const QByteArray truncated = golden.left(golden.size() / 2);
    writeFile(JSONStorageDocument::nodedataFilename(folder), truncated);
    auto doc = openFolder(folder);
    EXPECT_FALSE(doc->loadNodedataFromFile());
    EXPECT_TRUE(doc->rootNodeId().isEmpty());
    EXPECT_TRUE(doc->saveNodedata());
    EXPECT_EQ(readAll(JSONStorageDocument::nodedataFilename(folder)), truncated);
    EXPECT_FALSE(log.texts(Torvik::Trace::ERROR).isEmpty());
  }
  {
    LogCapture log;
    const QByteArray text = R"({"rootNodeId":"r","nodes":[
      {"id":"r","type":"test_root","name":"root","parentId":"","attributes":[]},
      {"id":"a","type":"test_item","name":"a","parentId":"r","attributes":[]},
      {"id":"o","type":"test_item","name":"o","parentId":"gone","attributes":[]},
      {"id":"o2","type":"test_item","name":"o2","parentId":"o","attributes":[]},
      {"id":"l1","type":"test_item","name":"l1","parentId":"l2","attributes":[]},
      {"id":"l2","type":"test_item","name":"l2","parentId":"l1","attributes":[]}]})";
    auto doc = openFolder(folder);
    ASSERT_TRUE(doc->loadNodedataFromJSON(QJsonDocument::fromJson(text).object()));
    EXPECT_EQ(doc->nodeCount(), 2);
    EXPECT_TRUE(doc->findNode("a", false));
    EXPECT_EQ(doc->findNode("r", false)->children, QSet<QByteArray>{"a"});
    EXPECT_TRUE(log.contains(QStringLiteral("Missing parent gone when creating hierarchy")));
    EXPECT_TRUE(log.contains(QStringLiteral("Dropped 4 orphan nodes")));
  }
  {
    LogCapture log;
    QByteArray text = R"({"rootNodeId":"n0","nodes":[{"id":"n0","type":"test_root","name":"root"})";
    const int chain = JSONStorageDocument::MaxNodeDepth + 50;
    for (int i = 1; i <= chain; ++i)
      text += ",{\"id\":\"n" + QByteArray::number(i) + "\",\"type\":\"test_item\",\"name\":\"x\",\"parentId\":\"n" +
              QByteArray::number(i - 1) + "\"}";
    text += "]}";
    auto doc = openFolder(folder);
    ASSERT_TRUE(doc->loadNodedataFromJSON(QJsonDocument::fromJson(text).object()));
    EXPECT_EQ(doc->nodeCount(), JSONStorageDocument::MaxNodeDepth + 1);
    EXPECT_TRUE(log.contains(QStringLiteral("deeper than")));
  }
}

// Metadata fields as the reader sees them.
TEST(JSONStoreFiles, MetadataReading)
{
  LogCapture log;
  const QJsonObject base{{"id", "0f0e0d0c-0b0a-4908-8706-050403020100"},
                         {"type", "node-sql-test"},
                         {"name", "Name"},
                         {"version", "1"},
                         {"state", "disabled_autosave"},
                         {"size", "77"},
                         {"created", "2024-03-01T09:15:00Z"}};
  struct Case
  {
    const char* name;
    const char* key;
    QJsonValue value;
    bool checkVersion;
    bool loads;
  };
  const Case cases[] = {
    {"as written", nullptr, QJsonValue(), true, true},
    {"version 1.0.0 is 0", "version", "1.0.0", true, true},
    {"too new with check", "version", "2", true, false},
    {"too new without check", "version", "2", false, true},
    {"unknown state", "state", "sleeping", true, false},
    {"empty name", "name", "", true, false},
    {"empty id", "id", "", true, false},
    {"empty type", "type", "", true, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    QJsonObject object = base;
    if (c.key)
      object.insert(QLatin1String(c.key), c.value);
    JSONStorageDocument doc;
    EXPECT_EQ(doc.loadMetadataFromJSON(object, c.checkVersion), c.loads);
  }
  JSONStorageDocument doc;
  QJsonObject object = base;
  object.insert("version", "1.0.0");
  object.insert("main_password_scheme", "bcrypt");
  object.insert("main_password_hash", "hash");
  object.insert("main_password_salt", "");
  ASSERT_TRUE(doc.loadMetadataFromJSON(object, true));
  EXPECT_EQ(doc.documentVersion(), 0);
  EXPECT_EQ(doc.documentState(), DocumentStateDisabledAutosave);
  EXPECT_EQ(doc.size(), 77u);
  EXPECT_EQ(doc.createdTimestamp().asQDateTime().toUTC().toString(Qt::ISODate), QStringLiteral("2024-03-01T09:15:00Z"));
  EXPECT_EQ(doc.modifiedTimestamp().value(), 0);
  EXPECT_TRUE(doc.passwords().password(DocumentPasswordMain).hash().isEmpty()) << "a hash without salt is no password";
  // Milliseconds are written and read back: a reload or a restore keeps
  // the times to the millisecond (files without them, as above, still read).
  // A stamp within a millisecond (711.5 ms here) is written as that
  // millisecond, as every reading of a stamp cuts it, and read back as a
  // stamp that shows the same one.
  doc.setModifiedTimestamp(
    Torvik::TimeStamp(doc.createdTimestamp().value() + Torvik::TimeStamp::FRACTIONS_PER_SECOND * 7115 / 10000));
  EXPECT_EQ(doc.metadataJSON().value("modified").toString(), QStringLiteral("2024-03-01T09:15:00.711Z"));
  JSONStorageDocument reread;
  ASSERT_TRUE(reread.loadMetadataFromJSON(doc.metadataJSON(), true));
  EXPECT_EQ(reread.modifiedTimestamp().asQDateTime().toUTC().toString(Qt::ISODateWithMs),
            QStringLiteral("2024-03-01T09:15:00.711Z"));
  EXPECT_EQ(reread.createdTimestamp().asQDateTime().toUTC().toString(Qt::ISODateWithMs),
            QStringLiteral("2024-03-01T09:15:00.000Z"));
  EXPECT_FALSE(doc.metadataJSON().contains("main_password_hash"));
}

// A stamp near the end of a millisecond is stored as the millisecond it
// shows as a date-time, and read back showing the same one: the stamp's
// integer milliseconds and its date-time (a division in double precision)
// can name neighbouring milliseconds there, and a canvas's times came back
// from a restart a millisecond early.
TEST(JSONStoreFiles, TimesNearAMillisecondsEndShowTheSameAfterAReload)
{
  const Torvik::TimeStamp boundary(
    QDateTime::fromString(QStringLiteral("2026-12-30T04:39:22.021Z"), Qt::ISODateWithMs));
  int disagreeing = 0;
  for (int64_t offset = -64; offset <= 64; ++offset)
  {
    const Torvik::TimeStamp stamp(boundary.value() + offset);
    disagreeing += stamp.asQDateTime().toMSecsSinceEpoch() != stamp.milliseconds() ? 1 : 0;
    const QString shown = stamp.asQDateTime().toUTC().toString(Qt::ISODateWithMs);
    JSONStorageDocument doc;
    doc.setModifiedTimestamp(stamp);
    EXPECT_EQ(doc.metadataJSON().value("modified").toString(), shown) << offset;
    JSONStorageDocument reread;
    QJsonObject stored = doc.metadataJSON();
    stored.insert("id", "0f0e0d0c-0b0a-4908-8706-050403020100");
    stored.insert("type", "node-sql-test");
    stored.insert("name", "Name");
    ASSERT_TRUE(reread.loadMetadataFromJSON(stored, false));
    EXPECT_EQ(reread.modifiedTimestamp().asQDateTime().toUTC().toString(Qt::ISODateWithMs), shown) << offset;
    EXPECT_EQ(reread.modifiedTimestamp().milliseconds(), reread.modifiedTimestamp().asQDateTime().toMSecsSinceEpoch())
      << offset;
  }
  // The case the test is for: the two readings differ for some of these.
  EXPECT_GT(disagreeing, 0);
}

// Names and ids are written whole, zero bytes included: two siblings whose
// names differ only after a zero byte stay two after a save and a reload,
// in the records and in the live tree built from them.
TEST(JSONStoreFiles, ZeroBytesInNamesSurviveASave)
{
  LogCapture log;
  QTemporaryDir temp;
  Wendrel::TypeRegistry registry;
  auto doc = makeFixtureDocument(registry);
  const QByteArray one("twin\0one", 8);
  const QByteArray two("twin\0two", 8);
  const QByteArray oddId("odd\0id", 6);
  for (const auto& [id, name] : {std::pair{QByteArray("twin-1"), one}, std::pair{oddId, two}})
  {
    auto record = std::make_shared<JSONStorageNode>();
    record->id = id;
    record->type = "test_item";
    record->name = name;
    record->parentId = doc->rootNodeId();
    doc->addNode(record);
  }
  const QString folder = temp.path() + QLatin1Char('/') + QString::fromLatin1(FixtureDocumentId);
  doc->setDirName(folder);
  ASSERT_TRUE(doc->save()) << log.texts().join('\n').toStdString();
  EXPECT_TRUE(readAll(doc->nodedataFilename()).contains(R"("name":"twin\u0000one")"));

  auto reloaded = openFolder(folder);
  ASSERT_TRUE(reloaded->load()) << log.texts().join('\n').toStdString();
  ASSERT_EQ(reloaded->nodeCount(), doc->nodeCount());
  const auto first = reloaded->findNode("twin-1", false);
  const auto second = reloaded->findNode(oddId, false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->name, one);
  EXPECT_EQ(second->name, two);

  auto live = ServerDocument::create(registry, nullptr);
  live->setNodeTypes(testNodeTypes());
  const auto root = reloaded->toServerNode(live, false);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->childNode(one));
  ASSERT_TRUE(root->childNode(two));
  EXPECT_EQ(root->childNode(two)->guid(), oddId);
  reloaded->markClean();
}

// Node records: unknown attributes dropped with a warning, empty names
// replaced, kinds follow the node type.
TEST(JSONStoreFiles, NodeRecordReading)
{
  LogCapture log;
  const auto types = testNodeTypes();
  JSONStorageNode node;
  const QByteArray text = R"({"id":"n","type":"test_item","name":"","parentId":"p","attributes":[
    {"name":"unknown","value":"AAAA"},{"name":"label","value":"AAAAAA=="},{"name":"numbers","size":2,"values":"AAAAAQAAAAI="},
    {"name":"label","value":"AAAAAQ=="}]})";
  ASSERT_TRUE(node.fromJsonObject(QJsonDocument::fromJson(text).object(), types.get()));
  EXPECT_TRUE(log.contains(QStringLiteral("Skipping unknown attribute [unknown] on node type [test_item]")));
  EXPECT_TRUE(JSONStorageDocument::isCanonicalId(node.name)) << node.name.constData();
  ASSERT_EQ(node.attributes.size(), 2);
  EXPECT_EQ(node.attributes[0].first, QByteArray("label"));
  EXPECT_EQ(node.attributes[0].second->asSimpleAttribute()->value, QByteArray::fromHex("00000001"));
  ASSERT_TRUE(node.attributes[1].second->asVectorContainerAttribute());
  EXPECT_EQ(node.attributes[1].second->asVectorContainerAttribute()->count, 2u);
  EXPECT_FALSE(node.setSimpleValue("numbers", "x")) << "a vector name takes no simple value";
  EXPECT_FALSE(node.fromJsonObject(QJsonObject{{"id", "n"}, {"type", "no_such_type"}}, types.get()));
  EXPECT_FALSE(node.fromJsonObject(QJsonObject{{"id", "n"}}, nullptr));
}

// The node text is byte for byte what the JSON writer makes of the node's
// object, for plain texts (written directly) and for texts it must escape or
// convert.
TEST(JSONStoreFiles, NodeTextIsWhatTheJsonWriterWrites)
{
  struct Row
  {
    const char* name;
    QByteArray id;
    QByteArray nodeName;
    QByteArray parentId;
    QByteArray attributeName;
    QByteArray value;
    uint32_t count;
  };
  const Row rows[] = {
    {"plain", "n-1", "n1", "b-root", "label", "hello", 0},
    {"empty texts", "", "", "", "", "", 0},
    {"binary value", "n", "x", "p", "label", QByteArray::fromHex("00ff10223c3e26"), 0},
    {"largest count", "n", "x", "p", "numbers", QByteArray(8, 'a'), 4294967295u},
    {"space and punctuation", "a b/c", "x{}[]:,", "p'q", "label", "v", 0},
    {"quote", "n\"1", "x", "p", "label", "v", 0},
    {"backslash", "n", "x\\y", "p", "label", "v", 0},
    {"control character", "n", "x\ty", "p", "la\nbel", "v", 0},
    {"zero byte", QByteArray("n\0m", 3), "x", "p", "label", "v", 0},
    {"delete character", "n", "x\x7f", "p", "label", "v", 0},
    {"other UTF-8", "n", "Notiz \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80", "p", "label", "v", 0},
    {"not UTF-8", "n", "x\xc3", "p\xff", "label", "v", 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    JSONStorageNode node;
    node.id = row.id;
    node.name = row.nodeName;
    node.parentId = row.parentId;
    node.type = "test_item";
    ASSERT_TRUE(row.count > 0 ? node.setVectorValues(row.attributeName, row.value, row.count)
                              : node.setSimpleValue(row.attributeName, row.value));
    ASSERT_TRUE(node.setVectorValues("second", "", 0));
    QByteArray text;
    node.writeJson(text);
    EXPECT_EQ(text, QJsonDocument(node.toJsonObject()).toJson(QJsonDocument::Compact));
  }
  JSONStorageNode bare;
  bare.id = "n";
  bare.type = "test_item";
  QByteArray text;
  bare.writeJson(text);
  EXPECT_EQ(text, QByteArray(R"({"attributes":[],"id":"n","name":"","parentId":"","type":"test_item"})"));
}

// Element operations of a stored vector check sizes and indexes.
TEST(JSONStoreFiles, VectorElementOperations)
{
  LogCapture log;
  JSONStorageAttributeVectorContainer vector;
  vector.setValues(QByteArray::fromHex("0000000100000002"), 2);
  EXPECT_TRUE(vector.insertElement(1, QByteArray::fromHex("00000009")));
  EXPECT_EQ(vector.values.toHex(), QByteArray("000000010000000900000002"));
  EXPECT_EQ(vector.count, 3u);
  EXPECT_TRUE(vector.replaceElement(2, QByteArray::fromHex("00000007")));
  EXPECT_TRUE(vector.eraseElement(0));
  EXPECT_EQ(vector.values.toHex(), QByteArray("0000000900000007"));
  EXPECT_EQ(vector.count, 2u);
  EXPECT_TRUE(vector.eraseElement(5)) << "beyond the count changes nothing";
  EXPECT_EQ(vector.count, 2u);
  const QByteArray kept = vector.values;
  EXPECT_FALSE(vector.insertElement(3, QByteArray::fromHex("00000001"))) << "beyond the end";
  EXPECT_FALSE(vector.replaceElement(2, QByteArray::fromHex("00000001"))) << "beyond the last";
  EXPECT_FALSE(vector.insertElement(0, QByteArray())) << "empty element";
  EXPECT_FALSE(vector.insertElement(0, QByteArray::fromHex("000001"))) << "not a whole number of elements";
  EXPECT_FALSE(vector.replaceElement(-1, QByteArray::fromHex("00000001")));
  EXPECT_EQ(vector.values, kept);
  JSONStorageAttributeVectorContainer broken;
  broken.setValues(QByteArray::fromHex("000001"), 2);
  EXPECT_FALSE(broken.eraseElement(0));
  broken.setValues(QByteArray(), 2);
  EXPECT_FALSE(broken.eraseElement(0));
}

// Only the engine's own id form is a folder name.
TEST(JSONStoreFiles, CanonicalIds)
{
  const struct
  {
    const char* id;
    bool canonical;
  } cases[] = {
    {"3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c", true},
    {"../x", false},
    {"a/b", false},
    {"3F2A8C1E-5B7D-4E9A-8C6F-1D2E3F4A5B6C", false},
    {"{3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c}", false},
    {"3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6", false},
    {"3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6cc", false},
    {"3f2a8c1e/5b7d-4e9a-8c6f-1d2e3f4a5b6c", false},
    {"3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b/.", false},
    {"..2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c", false},
    {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JSONStorageDocument::isCanonicalId(c.id), c.canonical) << c.id;
  EXPECT_TRUE(JSONStorageDocument::isCanonicalId(generateUuid()));
}

// The save rounds keep the lock file open between them: each round locks the
// file that the name names then (a snapshot opens the name), also after the
// file was made again, and lets go of the lock at its end.
TEST(JSONStoreFiles, RoundLockHoldsTheFileItsNameNames)
{
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  JSONStoreSnapshotLockFile kept(root.path());
  const QByteArray path = QFile::encodeName(JSONStoreSnapshotLock::lockFilePath(root.path()));
  // Whether a snapshot could take the lock now, through the name.
  const auto snapshotCouldLock = [&] {
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
      ::close(fd);
    return locked;
  };
  for (const bool madeAgain : {false, true})
  {
    if (madeAgain)
    {
      // Another file under the name; the kept one is gone.
      ASSERT_EQ(::unlink(path.constData()), 0);
      QFile made(QString::fromUtf8(path));
      ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    {
      const JSONStoreSnapshotLock round(kept);
      EXPECT_TRUE(round.isLocked()) << madeAgain;
      EXPECT_FALSE(snapshotCouldLock()) << madeAgain;
    }
    EXPECT_TRUE(snapshotCouldLock()) << madeAgain;
  }
}
