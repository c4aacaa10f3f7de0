// StorageTest.cpp - documents, nodes and attributes in the private PostgreSQL cluster.
#include "support/StorageTestSupport.hpp"

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Every column type of the test node type, with its value.
  struct ValueRow
  {
    // Serves as the attribute name and as the trace label. Names with a hyphen, such as grid-size,
    // also exercise the mapping to column names.
    const char* name;
    unsigned int type;
    // Types without a plain QVariant form are given as text and pass through the same encode call
    // as the others.
    QVariant value;
  };

  // Used both to build the document and to check it after the reload, so a new row here is covered
  // on both sides. The table of the test node type needs a matching column.
  std::vector<ValueRow> valueRows()
  {
    return {
      {"flag", Bool, true},
      {"count", Int, -123456},
      {"ratio", Float, 0.25f},
      {"precise", Double, 0.1},
      {"label", Text, QStringLiteral("it's \"quoted\", {braced} and ünïcode \\ too")},
      {"asset", Asset, QStringLiteral("ab").repeated(32)},
      {"location", Location, QVariant::fromValue(QStringLiteral("(0.5,1e+08)"))},
      {"grid-size", SizeI, QStringLiteral("(640,480)")},
      {"tint", Color, QStringLiteral("(1,0.5,0.25,1)")},
      {"stamp", Stamp, QStringLiteral("7")},
    };
  }

  // Joins the encoded elements without separator or count: {1, 2, 3} becomes three Int encodings
  // in a row. Callers must pass the element count separately.
  QByteArray vectorBytes(Wendrel::TypeRegistry& registry, unsigned int elementType, const QVariantList& values)
  {
    QByteArray bytes;
    for (const QVariant& value : values)
      bytes += encode(registry, elementType, value);
    return bytes;
  }

  struct VectorRow
  {
    const char* name;
    unsigned int elementType;
    // The number of entries here is also the element count given to the container and expected
    // after the reload.
    QVariantList values;
  };

  // The text values hold what an array literal treats specially: a space, a comma, a quote, a
  // backslash and the word NULL, which must come back as text and not as a missing element.
  std::vector<VectorRow> vectorRows()
  {
    return {
      {"numbers", Int, {1, 2, 3}},
      {"weights", Float, {1.5f, 2.5f}},
      {"tags",
       Text,
       {QStringLiteral("a"), QStringLiteral("b c"), QStringLiteral("q\"uote,d"), QStringLiteral("back\\slash"),
        QStringLiteral("NULL")}},
      // The last point needs all the digits a float holds.
      {"points",
       Vec2f,
       {QStringLiteral("(1,2)"), QStringLiteral("(3.5,-4)"), QStringLiteral("(123456.789,-0.000123456789)")}},
    };
  }

  // The document of the round trip: a root, an item with every column type
  // and a child below it.
  std::shared_ptr<ServerDocument> roundTripDocument(StorageFixture& f)
  {
    // Builds the tree in memory only; the tests write it themselves. expectSameTree repeats these
    // ids and texts, so both must change together.
    auto doc = f.newDocument("round-trip");
    f.setSimple(*doc->rootNode(), "title", Text, QStringLiteral("Root title"));
    auto item = f.addNode(doc->rootNode(), "item-1");
    for (const ValueRow& row : valueRows())
      f.setSimple(*item, row.name, row.type, row.value);
    // Set like any other attribute and then marked as not persistent. expectSameTree checks that
    // it is absent after the reload.
    f.setSimple(*item, "transient-note", Text, QStringLiteral("never stored"));
    item->childAttribute("transient-note")->setPersistent(false);
    for (const VectorRow& row : vectorRows())
      item->addChildAttribute(std::make_shared<ServerAttributeVectorContainer>(
                                doc.get(), row.name, vectorBytes(*f.registry, row.elementType, row.values),
                                uint32_t(row.values.size()), Vector | row.elementType),
                              false);
    // Placed below item-1 and not below the root, so the reload has to rebuild two levels of
    // children.
    f.addNode(item, "item-2");
    return doc;
  }

  // Compares a reloaded document with the one written.
  void expectSameTree(StorageFixture& f, const std::shared_ptr<ServerDocument>& loaded)
  {
    // Each ASSERT guards the dereferences that follow it. A failure returns from this helper only,
    // not from the test that called it.
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->rootNode());
    const auto root = loaded->rootNode();
    EXPECT_EQ(root->guid(), QByteArray("round-trip-root"));
    ASSERT_TRUE(root->childAttribute("title"));
    EXPECT_EQ(root->childAttribute("title")->asSimpleAttribute()->asVariant().toString(), QStringLiteral("Root title"));
    // The exact size is checked before begin() is dereferenced, and it also catches a child
    // attached at the wrong level.
    ASSERT_EQ(root->childNodes().size(), 1u);
    const auto item = root->childNodes().begin()->second;
    EXPECT_EQ(item->guid(), QByteArray("item-1"));
    // The fixture was given only the id, so it derives the name as "node " plus the id. The save
    // test below removes a child by such a name.
    EXPECT_EQ(item->name(), QByteArray("node item-1"));
    ASSERT_EQ(item->childNodes().size(), 1u);
    EXPECT_EQ(item->childNodes().begin()->second->guid(), QByteArray("item-2"));
    for (const ValueRow& row : valueRows())
    {
      SCOPED_TRACE(row.name);
      // The lookup uses the original name. A column such as grid_size must therefore have been
      // turned back into grid-size by the load.
      const auto attribute = item->childAttribute(row.name);
      ASSERT_TRUE(attribute);
      ASSERT_TRUE(attribute->asSimpleAttribute());
      EXPECT_EQ(attribute->type(), row.type);
      // Compares the encoded bytes, so floats must match bit for bit. Hex is used to make a
      // mismatch readable in the test output.
      EXPECT_EQ(attribute->asSimpleAttribute()->serializedValue().toHex().toStdString(),
                encode(*f.registry, row.type, row.value).toHex().toStdString());
    }
    EXPECT_FALSE(item->childAttribute("transient-note"));
    for (const VectorRow& row : vectorRows())
    {
      SCOPED_TRACE(row.name);
      const auto attribute = item->childAttribute(row.name);
      ASSERT_TRUE(attribute);
      ASSERT_TRUE(attribute->asVectorContainerAttribute());
      // The count is kept apart from the bytes, so a right byte string with a wrong count would
      // otherwise go unnoticed.
      EXPECT_EQ(attribute->asVectorContainerAttribute()->size(), uint32_t(row.values.size()));
      EXPECT_EQ(attribute->asVectorContainerAttribute()->values().toHex().toStdString(),
                vectorBytes(*f.registry, row.elementType, row.values).toHex().toStdString());
    }
  }

  // Gives the exception text of a future, or an empty string if it holds none, so it can be
  // streamed into an assertion whatever the outcome.
  template <typename T>
  std::string failure(Async::Future<T>& future)
  {
    return future.hasException() ? future.result().exception().what() : std::string();
  }
} // namespace

// Every column type survives a write and a reload in a new process.
TEST(StorageRoundTrip, EveryColumnTypeInANewProcess)
{
  StorageFixture f;
  auto doc = roundTripDocument(f);
  auto added = f.storage->addDocumentToStorage(doc);
  // Only the root is passed, with no host above it. The reload expects item-1 and item-2 as well,
  // so this one call has to store the whole subtree.
  auto nodes = f.storage->addNodeToStorage(doc->rootNode(), nullptr);
  ASSERT_TRUE(f.settle(added));
  ASSERT_TRUE(f.settle(nodes));
  ASSERT_TRUE(added.hasValue()) << failure(added);
  ASSERT_TRUE(nodes.hasValue()) << failure(nodes);
  // The column exists in the table, but the attribute is not persistent, so its text must not have
  // been written.
  EXPECT_EQ(f.database.exec("SELECT \"transient_note\" FROM test_items WHERE id = 'item-1'"), QString());

  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Tells the child which database to open. It also switches ReadBackInChild from skipping to
  // running, so the name must match the one read there.
  environment.insert("TANDEL_RELOAD_DATABASE", f.database.name());
  environment.insert("ZORV_TEST_PG_DIR", clusterInfoDir());
  child.setProcessEnvironment(environment);
  // Puts both output streams into the one text that is searched below and printed on failure.
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Starts this same test program again, limited by the filter to one test. Renaming that test
  // means changing this string too.
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=StorageRoundTrip.ReadBackInChild"});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // Exit code 0 is not proof enough: a skipped test, or a filter that matches nothing, also ends
  // with 0. Only a test that really ran and passed gives this line.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// The child half of the round trip (skipped unless started by it).
TEST(StorageRoundTrip, ReadBackInChild)
{
  const QString name = qEnvironmentVariable("TANDEL_RELOAD_DATABASE");
  // Without the variable there is no written database to open, so an ordinary run of the whole
  // program skips here.
  if (name.isEmpty())
    GTEST_SKIP() << "runs as the child of EveryColumnTypeInANewProcess";
  // Given a name, the fixture works on the database the parent process filled.
  StorageFixture f(name);
  expectSameTree(f, f.reload("round-trip"));
}

// The same round trip inside this process, through a fresh connection and storage.
TEST(StorageRoundTrip, FreshStorageInThisProcess)
{
  StorageFixture f;
  auto doc = roundTripDocument(f);
  // Only the creation time is set. The modified time is left alone so that the check for 0 below
  // has an unset value to read.
  doc->setCreatedTimestamp(Torvik::TimeStamp::currentTime());
  ServerDocumentPassword password;
  password.set("scheme1", "salt1", "hash1");
  // Set before addDocumentToStorage, because no separate password write follows; the hash read
  // back must have been stored along with the document.
  doc->passwords().setPassword(password, DocumentPasswordMain);
  auto added = f.storage->addDocumentToStorage(doc);
  auto nodes = f.storage->addNodeToStorage(doc->rootNode(), nullptr);
  ASSERT_TRUE(f.settle(nodes));
  ASSERT_TRUE(nodes.hasValue()) << failure(nodes);
  auto loaded = f.reload("round-trip");
  expectSameTree(f, loaded);
  EXPECT_EQ(loaded->passwords().password(DocumentPasswordMain).hash(), QByteArray("hash1"));
  EXPECT_EQ(loaded->modifiedTimestamp().value(), 0) << "a NULL modified time reads as 0";
  EXPECT_NE(loaded->createdTimestamp().value(), 0);
}

// Single element changes of a vector attribute reach its array column.
TEST(StorageVectors, ElementOperations)
{
  StorageFixture f;
  auto doc = f.newDocument("vectors");
  auto item = f.addNode(doc->rootNode(), "v-item");
  // Created without any bytes. The column must then hold the empty array {} and not NULL, which is
  // checked before the first step.
  auto numbers = std::make_shared<ServerAttributeVectorContainer>(doc.get(), "numbers", Vector | Int);
  item->addChildAttribute(numbers, false);
  auto added = f.storage->addDocumentToStorage(doc);
  auto written = f.storage->addNodeToStorage(doc->rootNode(), nullptr);
  ASSERT_TRUE(f.settle(written));
  // Attached only after the first writes. From here on a change to the attribute reaches the
  // storage by itself; the steps below call no storage method.
  doc->setStorage(f.storage);
  auto column = [&] { return f.database.exec("SELECT numbers::text FROM test_items WHERE id = 'v-item'"); };
  EXPECT_EQ(column(), QStringLiteral("{}"));

  auto bytes = [&](int v) { return encode(*f.registry, Int, v); };
  struct Step
  {
    const char* name;
    std::function<void()> change;
    const char* expected;
  };
  // The steps build on each other, so their order is part of the test. For example, {6,10,7,20,30}
  // loses index 1, the 10, and becomes {6,7,20,30}; erasing index 3 then removes the 30. Indexes
  // count from 0, while PostgreSQL arrays start at 1 by default.
  const std::vector<Step> steps = {
    {"insert into empty", [&] { numbers->elementInsert(0, bytes(10), 1); }, "{10}"},
    {"append", [&] { numbers->elementInsert(1, bytes(30), 1); }, "{10,30}"},
    {"insert in the middle", [&] { numbers->elementInsert(1, bytes(20), 1); }, "{10,20,30}"},
    {"prepend", [&] { numbers->elementInsert(0, bytes(5), 1); }, "{5,10,20,30}"},
    {"insert at 2 of 5", [&] { numbers->elementInsert(2, bytes(7), 1); }, "{5,10,7,20,30}"},
    {"change first", [&] { numbers->elementChange(0, bytes(6), 1); }, "{6,10,7,20,30}"},
    {"erase middle", [&] { numbers->elementErase(1, 1); }, "{6,7,20,30}"},
    {"erase last", [&] { numbers->elementErase(3, 1); }, "{6,7,20}"},
    {"erase first", [&] { numbers->elementErase(0, 1); }, "{7,20}"},
    {"erase down to one", [&] { numbers->elementErase(1, 1); }, "{7}"},
    {"erase the only one", [&] { numbers->elementErase(0, 1); }, "{}"},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    step.change();
    // The step returns no future to wait for, so the pending work is flushed before the column is
    // read.
    f.flush();
    EXPECT_EQ(column(), QString::fromLatin1(step.expected));
  }
  // With no futures to inspect, the log is where a failed element write would show up.
  EXPECT_TRUE(f.log.texts(Torvik::Trace::ERROR).isEmpty()) << f.log.texts().join('\n').toStdString();
}

// A whole-document save that fails in the middle leaves the stored document
// as it was, and the caller learns of it through the future.
TEST(StorageSave, FailureInTheMiddleKeepsTheOldDocument)
{
  StorageFixture f;
  auto doc = f.newDocument("saved");
  f.addNode(doc->rootNode(), "old-1");
  f.addNode(doc->rootNode(), "old-2");
  auto added = f.storage->addDocumentToStorage(doc);
  auto first = f.storage->saveDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(first));
  ASSERT_TRUE(first.hasValue()) << failure(first);
  // The root and the two old nodes make three rows, the state that the failing save must preserve.
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM nodes WHERE document_id = 'saved'"), QStringLiteral("3"));

  // The new tree: one good node, then one of a type without a table.
  doc->rootNode()->removeChildNode("node old-1");
  f.addNode(doc->rootNode(), "new-1");
  // This node makes the save fail. old-2 stays in the new tree, so old, kept and new nodes are all
  // involved when the save is undone.
  f.addNode(doc->rootNode(), "new-2", "broken_item");
  auto second = f.storage->saveDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(second));
  EXPECT_TRUE(second.hasException());
  // old-1 must be back although the new tree lacks it, and new-1 must be gone although it could
  // have been stored. ORDER BY gives the joined text a fixed order.
  EXPECT_EQ(f.database.exec("SELECT string_agg(id, ',' ORDER BY id) FROM nodes WHERE document_id = 'saved'"),
            QStringLiteral("old-1,old-2,saved-root"));

  // Saving while loading is refused.
  doc->setDataBaseLoadingInProgress(true);
  auto third = f.storage->saveDocumentToStorage(doc);
  // Checked without settling first: this refusal has to be there when the call returns.
  ASSERT_TRUE(third.isReady());
  EXPECT_EQ(failure(third), "Cannot load and save at the same time");
}

// Names with quotes stay identifiers: table and column names are quoted.
TEST(StorageSave, QuotedIdentifiers)
{
  StorageFixture f;
  auto doc = f.newDocument("odd");
  // The type name holds a quote. Its table is the plural, odd"names, so a name pasted into a
  // statement unquoted or undoubled would break it.
  auto node = f.addNode(doc->rootNode(), "odd-1", "odd\"name");
  f.setSimple(*node, "odd\"column", Text, QStringLiteral("x'); DROP TABLE documents; --"));
  auto added = f.storage->addDocumentToStorage(doc);
  auto saved = f.storage->addNodeToStorage(doc->rootNode(), nullptr);
  ASSERT_TRUE(f.settle(saved));
  EXPECT_TRUE(saved.hasValue()) << failure(saved);
  // After the C++ escapes the statement reads SELECT "odd""column" FROM "odd""names"; inside a
  // quoted identifier a doubled quote stands for one.
  EXPECT_EQ(f.database.exec("SELECT \"odd\"\"column\" FROM \"odd\"\"names\""),
            QStringLiteral("x'); DROP TABLE documents; --"));
  // The stored text contains a DROP TABLE for this very table. One row left shows that it was
  // handled as data.
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM documents"), QStringLiteral("1"));
}

// Node collection keeps exactly what hangs below a document's root, binds
// every id as data, and cleans the dependent tables of gone documents.
TEST(StorageGc, UnreferencedNodes)
{
  StorageFixture f;
  auto doc = f.newDocument("kept");
  // The inner call returns kept-1, which becomes the host of kept-2. That gives a chain of two
  // levels, so the collection has to follow hosts beyond the root's direct children.
  f.addNode(f.addNode(doc->rootNode(), "kept-1"), "kept-2");
  auto added = f.storage->addDocumentToStorage(doc);
  auto saved = f.storage->addNodeToStorage(doc->rootNode(), nullptr);
  ASSERT_TRUE(f.settle(saved));
  // Garbage: a detached subtree, a node whose host is gone, and ids that
  // would break a statement built from text.
  for (const char* sql :
       {"INSERT INTO test_items (id, type, document_id, host_node_id) VALUES ('lost', 'test_item', 'kept', 'gone')",
        "INSERT INTO test_items (id, type, document_id, host_node_id) VALUES ('lost-child', 'test_item', 'kept', "
        "'lost')",
        "INSERT INTO test_items (id, type, document_id, host_node_id) VALUES ('a\",\"kept-1', 'test_item', 'x', NULL)",
        "INSERT INTO test_items (id, type, document_id, host_node_id) VALUES ('}''); DELETE FROM nodes; --', "
        "'test_item', 'x', NULL)",
        "INSERT INTO document_passwords (document_id) VALUES ('gone-document')",
        "INSERT INTO document_referenced_assets (document_id, asset_hash) VALUES ('gone-document', 'aa')"})
    ASSERT_EQ(f.database.exec(sql), QString()) << sql;
  // The garbage rows are lost, lost-child and the two odd ids. If a","kept-1 were put unescaped
  // into an array literal, it would split into a and kept-1 and take a live node with it.
  auto collected = f.storage->deleteUnreferencedNodes();
  ASSERT_TRUE(f.settle(collected));
  EXPECT_TRUE(collected.hasValue()) << failure(collected);
  EXPECT_EQ(f.database.exec("SELECT string_agg(id, ',' ORDER BY id) FROM nodes"),
            QStringLiteral("kept-1,kept-2,kept-root"));
  // Four is the exact number of node rows inserted above. lost-child counts although its host row
  // exists, because that host hangs below no root.
  EXPECT_TRUE(f.log.contains("DocumentStoragePSQL::deleteUnreferencedNodes # Deleted 4 unreferenced nodes"));
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM document_passwords"), QStringLiteral("0"));
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM document_referenced_assets"), QStringLiteral("0"));

  // Nothing to collect: no node delete, no message.
  f.log.clear();
  // The log was cleared just before, since the message of the first run would otherwise satisfy
  // the search below.
  auto again = f.storage->deleteUnreferencedNodes();
  ASSERT_TRUE(f.settle(again));
  EXPECT_FALSE(f.log.contains("unreferenced nodes"));
}

// Asset collection deletes only old assets that no node and no unloaded
// document references; young uploads get a grace period.
TEST(StorageGc, AssetsWithGracePeriod)
{
  StorageFixture f;
  // Builds a raw hash of 32 equal bytes. Its toHex() form has 64 characters, and that is the form
  // stored in attributes.
  auto hash = [](char c) { return QByteArray(32, c); };
  // Two days is well beyond the one hour of grace set below, so these assets are old enough to be
  // deleted, while the one stamped now is not.
  const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-2);
  f.server->assets = {{hash('\x01'), old},
                      {hash('\x02'), old},
                      {hash('\x03'), QDateTime::currentDateTimeUtc()},
                      {hash('\x04'), old},
                      {hash('\xab'), old}};
  auto doc = f.newDocument("assets");
  auto item = f.addNode(doc->rootNode(), "asset-item");
  f.setSimple(*item, "asset", Asset, QString::fromLatin1(hash('\x01').toHex()));
  auto upper = f.addNode(doc->rootNode(), "asset-upper");
  // The byte ab is chosen because its hex form has letters. For a hash such as 0101... upper and
  // lower case would be the same text and the test would show nothing.
  f.setSimple(*upper, "asset", Asset, QString::fromLatin1(hash('\xab').toHex().toUpper()));
  auto added = f.storage->addDocumentToStorage(doc);
  auto saved = f.storage->addNodeToStorage(doc->rootNode(), nullptr);
  // Asset 4 is used by no node and is protected only by this record. The empty entry beside it
  // must not make the call fail.
  auto persisted = f.storage->persistReferencedAssets("assets", {hash('\x04').toHex(), QByteArray()});
  ASSERT_TRUE(f.settle(persisted));
  ASSERT_TRUE(persisted.hasValue()) << failure(persisted);

  // Has to be set before startGc, because the collection compares the asset times with this
  // period.
  f.storage->setAssetGracePeriod(std::chrono::hours(1));
  f.storage->startGc();
  f.flush();
  // Asset 2 is old and unreferenced. The ab asset is referenced only in upper case, which does not
  // match. A set is compared, so the order of deletion does not matter.
  EXPECT_EQ(f.server->deleted, QSet<QByteArray>({hash('\x02'), hash('\xab')}))
    << "referenced (1, 4) and young (3) assets stay; an upper-case hash protects nothing";

  // Takes the raw 32 bytes, unlike persistReferencedAssets above, which was given hex text. The
  // reference found here is the one held by asset-item.
  auto referencing = f.storage->documentsReferencingAsset(hash('\x01'));
  ASSERT_TRUE(f.settle(referencing));
  ASSERT_TRUE(referencing.hasValue()) << failure(referencing);
  EXPECT_EQ(referencing.value(), QList<QByteArray>({"assets"}));
}

// Password writes create the row on first use and record each change.
TEST(StoragePasswords, RowsAndChangeRecords)
{
  StorageFixture f;
  auto doc = f.newDocument("protected");
  auto added = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(added));
  ServerDocumentPassword access;
  access.set("pbkdf2", "salty", "hashed");
  doc->passwords().setPassword(access, DocumentPasswordAccess);
  auto savedAccess = f.storage->saveDocumentPassword(doc, DocumentPasswordAccess);
  // No main password was set, so this write stores an empty one and must be recorded as a clear,
  // not as a change.
  auto cleared = f.storage->saveDocumentPassword(doc, DocumentPasswordMain);
  ASSERT_TRUE(f.settle(cleared));
  ASSERT_TRUE(savedAccess.hasValue()) << failure(savedAccess);
  // In SQL, joining with NULL gives NULL, so this one comparison also fails if any of the three
  // parts is missing.
  EXPECT_EQ(
    f.database.exec("SELECT access_password_scheme || '/' || access_password_salt || '/' || access_password_hash "
                    "FROM document_passwords WHERE document_id = 'protected'"),
    QStringLiteral("pbkdf2/salty/hashed"));
  // True only for a stored empty string: with NULL in the column the comparison would give NULL,
  // not true.
  EXPECT_EQ(f.database.exec("SELECT main_password_hash = '' FROM document_passwords"), QStringLiteral("true"));
  EXPECT_EQ(f.database.exec("SELECT string_agg(password_type || ':' || change_type, ',' ORDER BY time) FROM "
                            "document_password_changes"),
            QStringLiteral("access_password:change,main_password:clear"));
  // Salt and hash must not appear in any captured log text, including the texts of the statements.
  EXPECT_FALSE(f.log.contains("salty"));
  EXPECT_FALSE(f.log.contains("hashed"));
}

// A password row that fails takes its document row with it, and the
// connection is out of the failed transaction for the next write.
TEST(StoragePasswords, FailedPasswordRowRollsBackTheDocument)
{
  StorageFixture f;
  // Makes the database itself refuse one particular hash, so the failure comes from the password
  // row after valid input. IS DISTINCT FROM gives true for NULL, so documents without a password
  // still pass.
  ASSERT_EQ(f.database.exec("ALTER TABLE document_passwords ADD CONSTRAINT refuse_poison "
                            "CHECK (main_password_hash IS DISTINCT FROM 'poison')"),
            QString());
  auto doc = f.newDocument("poisoned");
  ServerDocumentPassword main;
  main.set("s", "salt", "poison");
  doc->passwords().setPassword(main, DocumentPasswordMain);
  auto refused = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(refused));
  EXPECT_EQ(failure(refused), "Saving the document password failed");
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM documents"), QStringLiteral("0"));
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM document_passwords"), QStringLiteral("0"));

  // PostgreSQL refuses further statements in a failed transaction until it is ended. This add on
  // the same storage would fail if the rollback had been left out.
  auto next = f.storage->addDocumentToStorage(f.newDocument("next"));
  ASSERT_TRUE(f.settle(next));
  EXPECT_TRUE(next.hasValue()) << failure(next);
  EXPECT_EQ(f.database.exec("SELECT string_agg(id, ',') FROM documents"), QStringLiteral("next"));
}

// Adding a document twice changes nothing and fails the second future.
TEST(StorageDocuments, AddTwiceAndDelete)
{
  StorageFixture f;
  auto doc = f.newDocument("twice");
  // Builds the chain d-1, d-2, d-3 below the root, so that deleting d-1 later has descendants to
  // take along.
  f.addNode(f.addNode(f.addNode(doc->rootNode(), "d-1"), "d-2"), "d-3");
  auto first = f.storage->addDocumentToStorage(doc);
  auto nodes = f.storage->addNodeToStorage(doc->rootNode(), nullptr);
  ServerDocumentPassword main;
  main.set("s", "salt", "new-hash");
  // Set between the two adds, so the first one had no password to store. A row in
  // document_passwords would mean that the refused second add had still written something.
  doc->passwords().setPassword(main, DocumentPasswordMain);
  auto second = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(second));
  EXPECT_TRUE(first.hasValue());
  EXPECT_EQ(failure(second), "Document already exists");
  EXPECT_TRUE(f.log.contains("DocumentStoragePSQL::addDocumentToStorage # Document twice already exists"));
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM document_passwords"), QStringLiteral("0"));

  doc->setDocumentName("Renamed");
  auto renamed = f.storage->saveDocumentName(doc);
  ASSERT_TRUE(f.settle(renamed));
  EXPECT_EQ(f.database.exec("SELECT name FROM documents"), QStringLiteral("Renamed"));

  // The root's only child is d-1. Just twice-root may remain, so the delete has to reach d-2 and
  // d-3 as well.
  auto removedNode = f.storage->deleteNode(doc->rootNode()->childNodes().begin()->second);
  ASSERT_TRUE(f.settle(removedNode));
  EXPECT_EQ(f.database.exec("SELECT string_agg(id, ',') FROM nodes"), QStringLiteral("twice-root"));

  auto removed = f.storage->deleteDocument(doc);
  ASSERT_TRUE(f.settle(removed));
  EXPECT_TRUE(removed.hasValue()) << failure(removed);
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM documents"), QStringLiteral("0"));
  // Only the document was passed to deleteDocument, so its remaining root node must go with it.
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM nodes"), QStringLiteral("0"));
}

// Listing skips documents without a root and reads unknown states as 0.
TEST(StorageListing, RowsAndTheirFallbacks)
{
  StorageFixture f;
  // Written by plain SQL to get rows the storage would not produce itself. The roots r1 and r2
  // have no node rows, so listing must not depend on loading the nodes.
  ASSERT_EQ(f.database.exec("INSERT INTO documents (id, name, type, state, root_node_id) VALUES "
                            "('no-root', 'n', 'node-sql-test', 'archived', ''), "
                            "('odd-state', 'o', 'node-sql-test', 'sleeping', 'r1'), "
                            "('archived', 'a', 'node-sql-test', 'archived', 'r2')"),
            QString());
  auto documents = testDocuments(f.server);
  auto listed = f.storage->listAllDocumentsFromStorage(documents);
  ASSERT_TRUE(f.settle(listed));
  ASSERT_TRUE(listed.hasValue()) << failure(listed);
  EXPECT_EQ(documents->documentCount(), 2) << f.log.texts().join(QLatin1Char(10)).toStdString();
  EXPECT_FALSE(documents->findDocumentById("no-root"));
  EXPECT_TRUE(f.log.contains("Document no-root (node-sql-test, n) lacks root node in SQL, skipping"));
  // The text sleeping is no known state. The document is still listed, with the fallback state,
  // and is not dropped.
  EXPECT_EQ(documents->findDocumentById("odd-state")->documentState(), DocumentStateActiveAutosave);
  EXPECT_EQ(documents->findDocumentById("archived")->documentState(), DocumentStateArchived);
  // The insert names no version, so this is the value a document gets without one.
  EXPECT_EQ(documents->findDocumentById("archived")->documentVersion(), 1);
  // The flag must be cleared once the listing has finished; otherwise the collection would look
  // busy for good.
  EXPECT_FALSE(documents->dbListingInProgress());
  EXPECT_TRUE(f.log.contains("Loaded 2 documents from storage"));
}

// A broken documents table fails the listing and ends the event loop with
// the database failure code, never with 0.
TEST(StorageListing, BrokenDocumentsTableEndsWithNonZeroCode)
{
  StorageFixture f;
  // Done after the fixture is set up, so the connection itself works and only the listing
  // statement fails.
  ASSERT_EQ(f.database.exec("DROP TABLE documents"), QString());
  auto documents = testDocuments(f.server);
  auto listed = f.storage->listAllDocumentsFromStorage(documents);
  int code = -1;
  // Runs once exec() below has started, because an exit() called before the loop runs has no
  // effect. If the listing does not finish in time, code 1 ends the loop and can be told from the
  // expected 100.
  QTimer::singleShot(0, [&] {
    if (!runUntil(*f.main, [&] { return listed.isReady(); }))
      QCoreApplication::exit(1);
  });
  // Bounded by the test's own guard: left pending, the time-out would end
  // the loop of a later test in the same program.
  QObject guard;
  QTimer::singleShot(120000, &guard, [] { QCoreApplication::exit(1); });
  // Blocks until something calls exit(). The value returned is that exit code, which is what this
  // test is about.
  code = QCoreApplication::exec();
  EXPECT_EQ(code, 100);
  ASSERT_TRUE(listed.isReady());
  EXPECT_EQ(failure(listed), "Broken DB");
  EXPECT_TRUE(f.log.contains("The main documents table is missing/broken, please fix your database"));
}

// Without a ready connection every write fails at once and posts nothing.
TEST(StorageDocuments, NoConnection)
{
  LogCapture log;
  Wendrel::TypeRegistry registry;
  auto server = std::make_shared<FakeServer>();
  auto connection = std::make_shared<PsqlConnection>();
  auto storage =
    std::make_shared<DocumentStoragePSQL>(connection, std::make_shared<Async::ManualExecutor>(), &registry, server);
  auto doc = ServerDocument::create(registry, server);
  std::vector<DocumentStorage::Done> results;
  results.push_back(storage->addDocumentToStorage(doc));
  results.push_back(storage->updateDocumentState(doc));
  results.push_back(storage->saveDocumentName(doc));
  results.push_back(storage->clearStorage());
  // Listing is a read, but it has to be refused in the same way as the writes.
  results.push_back(storage->listAllDocumentsFromStorage(testDocuments(server)));
  for (auto& result : results)
  {
    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(failure(result), "No SQL connection");
  }
}

TEST(StorageNames, TablesColumnsAndArrays)
{
  // Plurals add "es" after a final s or x, as in canvases and server_indexes, and "s" otherwise.
  // Each pair is checked in both directions.
  const std::vector<std::pair<QByteArray, QByteArray>> tables = {{"canvas", "canvases"},
                                                                 {"server_index", "server_indexes"},
                                                                 {"canvas_document", "canvas_documents"},
                                                                 {"server_index_folder", "server_index_folders"}};
  for (const auto& [type, table] : tables)
  {
    EXPECT_EQ(DocumentStoragePSQL::toDbTableName(type), table);
    EXPECT_EQ(DocumentStoragePSQL::fromDbTableName(table), type);
  }
  // Taking the plural off is purely textual: status loses its last s. The function therefore gives
  // a type back only for names that toDbTableName made.
  EXPECT_EQ(DocumentStoragePSQL::fromDbTableName("status"), QByteArray("statu"));
  EXPECT_EQ(DocumentStoragePSQL::toDbColumnName("anchor-id"), QByteArray("anchor_id"));
  // Unlike the column name, the field name carries its quotes and can go straight into a
  // statement. A quote inside it is doubled, as the next check shows.
  EXPECT_EQ(DocumentStoragePSQL::toDbFieldName("anchor-id"), QByteArray("\"anchor_id\""));
  EXPECT_EQ(DocumentStoragePSQL::toDbFieldName("a\"b"), QByteArray("\"a\"\"b\""));

  EXPECT_EQ(DocumentStoragePSQL::toArrayLiteral({"1", "2", "3"}), QByteArray("{\"1\",\"2\",\"3\"}"));
  EXPECT_EQ(DocumentStoragePSQL::toArrayLiteral({}), QByteArray("{}"));
  // The element a"b\c becomes "a\"b\\c" inside the braces: quote and backslash each get a
  // backslash in front.
  EXPECT_EQ(DocumentStoragePSQL::toArrayLiteral({"a\"b\\c"}), QByteArray("{\"a\\\"b\\\\c\"}"));
  // An unquoted NULL is dropped, so the row with three entries yields two, while the quoted "NULL"
  // stays as text. Commas inside quotes do not split. Text without braces gives nullopt, which is
  // different from the empty list for {}.
  const std::vector<std::pair<QString, std::optional<QStringList>>> parsed = {
    {"{1.5,2.5}", QStringList{"1.5", "2.5"}},
    {"{\"a\",\"b\"}", QStringList{"a", "b"}},
    {"{a,b}", QStringList{"a", "b"}},
    {"{}", QStringList{}},
    {"{\"x\\\"y\",NULL,\"NULL\"}", QStringList{"x\"y", "NULL"}},
    {"{\"(1,2)\",\"(3,4)\"}", QStringList{"(1,2)", "(3,4)"}},
    {"(1,2)", std::nullopt},
  };
  for (const auto& [text, expected] : parsed)
  {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(DocumentStoragePSQL::parseArrayLiteral(text), expected);
  }
}

// The storage's own text forms of the tuple and time-stamp types.
TEST(StorageNames, TupleTextForms)
{
  Wendrel::TypeRegistry registry;
  auto server = std::make_shared<FakeServer>();
  // Nothing below calls this object. The conversions are looked up in the registry handed to its
  // constructor, so it must be created before the first conversion.
  auto storage = std::make_shared<DocumentStoragePSQL>(std::make_shared<PsqlConnection>(),
                                                       std::make_shared<Async::ManualExecutor>(), &registry, server);
  // Reads a value from its binary form and returns its text, the opposite direction of encode.
  auto text = [&](unsigned int type, const QByteArray& bytes) {
    Wendrel::BundleReaderCore reader(bytes);
    return registry.createVariantDeserializer(type)(reader).toString();
  };
  // Writes the values from left to right with no separator. The argument types decide the widths,
  // hence the explicit int32_t and int64_t below.
  auto bytesOf = [&](auto... values) {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    (writer.writeValue(values), ...);
    return bundle.packet();
  };
  EXPECT_EQ(text(Vec2f, bytesOf(0.5f, 100000000.0f)), QStringLiteral("(0.5,100000000)"));
  // Every digit the float holds, so that the text reads back as the same float.
  EXPECT_EQ(text(Vec2f, bytesOf(123456.789f, 0.1f)), QStringLiteral("(123456.789,0.100000001)"));
  // Text and back must give identical bytes. Nine significant digits are enough for that with a
  // float; 0.1f needs them all, as 0.100000001.
  EXPECT_EQ(encode(registry, Vec2f, text(Vec2f, bytesOf(123456.789f, 0.1f))), bytesOf(123456.789f, 0.1f));
  EXPECT_EQ(text(SizeI, bytesOf(int32_t(640), int32_t(480))), QStringLiteral("(640,480)"));
  EXPECT_EQ(text(Stamp, bytesOf(int64_t(7))), QStringLiteral("7"));
  // A surplus third field is ignored, and on the next line a field that is no number reads as 0.
  // Only too few fields are an error.
  EXPECT_EQ(encode(registry, Vec2f, QStringLiteral("(1,2,3)")), bytesOf(1.0f, 2.0f));
  EXPECT_EQ(encode(registry, Vec2f, QStringLiteral("(x,2)")), bytesOf(0.0f, 2.0f));
  EXPECT_EQ(encode(registry, Stamp, QStringLiteral("7")), bytesOf(int64_t(7)));
  try
  {
    // Must throw. Reaching the line after it records the failure, and an exception of another type
    // is not caught here and fails the test as well.
    encode(registry, Vec2f, QStringLiteral("(1)"));
    ADD_FAILURE() << "a single field must be refused";
  }
  catch (const std::invalid_argument& e)
  {
    EXPECT_STREQ(e.what(), "serializeX: Wrong number of fields to be converted to float str = 1");
  }
}
