// StorageConnectionGuardTest.cpp - every write of the PostgreSQL store is
// refused at once, with the same reason, when its connection is not ready:
// never started, or lost after the start.
#include "support/StorageTestSupport.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// What the writes are called with: a stored document whose item holds a
  /// set text and a vector of two numbers.
  struct Objects
  {
    // Filled by storedObjects. By the time a test uses it, the document, its root and the item
    // have been written to the database.
    std::shared_ptr<ServerDocument> doc;
    std::shared_ptr<ServerNode> item;
    std::shared_ptr<ServerAttributeSimple> label;
    // Holds exactly two elements, so index 0 and index 1 in the vector rows below are both valid
    // positions.
    std::shared_ptr<ServerAttributeVectorContainer> numbers;
  };

  // One write under test. The common signature lets a single loop drive calls that take quite
  // different arguments.
  struct WriteRow
  {
    const char* name;
    std::function<DocumentStorage::Done(DocumentStoragePSQL&, Objects&)> write;
  };

  const std::vector<WriteRow>& writeRows()
  {
    // Built on the first call and kept for the whole program, so the returned reference stays
    // valid for both tests.
    static const std::vector<WriteRow> rows = {
      {"clearStorage", [](DocumentStoragePSQL& s, Objects&) { return s.clearStorage(); }},
      {"addDocumentToStorage", [](DocumentStoragePSQL& s, Objects& o) { return s.addDocumentToStorage(o.doc); }},
      {"updateDocumentState", [](DocumentStoragePSQL& s, Objects& o) { return s.updateDocumentState(o.doc); }},
      {"updateDocumentMetadata", [](DocumentStoragePSQL& s, Objects& o) { return s.updateDocumentMetadata(*o.doc); }},
      {"deleteDocument", [](DocumentStoragePSQL& s, Objects& o) { return s.deleteDocument(o.doc); }},
      {"addNodeToStorage",
       [](DocumentStoragePSQL& s, Objects& o) { return s.addNodeToStorage(o.item, o.doc->rootNode()); }},
      {"updateParent", [](DocumentStoragePSQL& s, Objects& o) { return s.updateParent(o.item); }},
      {"deleteNode", [](DocumentStoragePSQL& s, Objects& o) { return s.deleteNode(o.item); }},
      {"setDocumentRootNode",
       [](DocumentStoragePSQL& s, Objects& o) { return s.setDocumentRootNode(o.doc, o.doc->rootNode()); }},
      {"setAttribute", [](DocumentStoragePSQL& s, Objects& o) { return s.setAttribute(o.label); }},
      {"setAttributeSimple", [](DocumentStoragePSQL& s, Objects& o) { return s.setAttributeSimple(*o.label); }},
      {"setAttributeVector", [](DocumentStoragePSQL& s, Objects& o) { return s.setAttributeVector(*o.numbers); }},
      {"attributeVectorElementInsert",
       [](DocumentStoragePSQL& s, Objects& o) { return s.attributeVectorElementInsert(*o.numbers, 1); }},
      {"attributeVectorElementChange",
       [](DocumentStoragePSQL& s, Objects& o) { return s.attributeVectorElementChange(*o.numbers, 0); }},
      {"attributeVectorElementErase",
       [](DocumentStoragePSQL& s, Objects& o) { return s.attributeVectorElementErase(*o.numbers, 0); }},
      {"saveDocumentToStorage", [](DocumentStoragePSQL& s, Objects& o) { return s.saveDocumentToStorage(o.doc); }},
      {"saveDocumentPassword",
       [](DocumentStoragePSQL& s, Objects& o) { return s.saveDocumentPassword(o.doc, DocumentPasswordAccess); }},
      {"saveDocumentName", [](DocumentStoragePSQL& s, Objects& o) { return s.saveDocumentName(o.doc); }},
      {"persistReferencedAssets",
       [](DocumentStoragePSQL& s, Objects&) {
         // Two characters repeated 32 times give 64, the length of a 32-byte hash written as hex.
         return s.persistReferencedAssets("guarded", {QByteArray("ab").repeated(32)});
       }},
      {"deleteUnreferencedNodes", [](DocumentStoragePSQL& s, Objects&) { return s.deleteUnreferencedNodes(); }},
    };
    return rows;
  }

  // Writes through the fixture's working connection first, so that a later refusal can only come
  // from the connection and not from missing rows.
  Objects storedObjects(StorageFixture& f)
  {
    Objects o;
    o.doc = f.newDocument("guarded");
    o.item = f.addNode(o.doc->rootNode(), "guarded-item");
    f.setSimple(*o.item, "label", Text, QStringLiteral("kept"));
    o.label = std::dynamic_pointer_cast<ServerAttributeSimple>(o.item->childAttribute("label"));
    // The element encodings are simply joined. The bytes carry no count of their own, which is why
    // the constructor below also gets 2u.
    const QByteArray two = encode(*f.registry, Int, 1) + encode(*f.registry, Int, 2);
    o.numbers = std::make_shared<ServerAttributeVectorContainer>(o.doc.get(), "numbers", two, 2u, Vector | Int);
    o.item->addChildAttribute(o.numbers, false);
    auto added = f.storage->addDocumentToStorage(o.doc);
    // Only this second write is waited for, yet both results are read afterwards. That relies on
    // the writes finishing in the order they were issued.
    auto saved = f.storage->saveDocumentToStorage(o.doc);
    EXPECT_TRUE(f.settle(saved));
    EXPECT_TRUE(added.hasValue() && saved.hasValue());
    EXPECT_EQ(f.database.exec("SELECT numbers::text FROM test_items WHERE id = 'guarded-item'"),
              QStringLiteral("{1,2}"));
    return o;
  }

  /// Each write's future is failed when the call returns, with the reason
  /// that the connection is not there.
  void expectEveryWriteRefused(DocumentStoragePSQL& storage, Objects& objects)
  {
    // ASSERT_* leaves only this helper, so the first row that breaks an assertion ends the loop
    // while the calling test goes on.
    for (const WriteRow& row : writeRows())
    {
      SCOPED_TRACE(row.name);
      auto result = row.write(storage, objects);
      // No executor is run between the call and this check. A write that was merely queued would
      // still be pending and fail here.
      ASSERT_TRUE(result.isReady());
      ASSERT_TRUE(result.hasException());
      EXPECT_EQ(result.result().exception().what(), "No SQL connection");
    }
  }
} // namespace

// A connection whose session the database ended refuses every write.
TEST(StorageConnectionGuard, LostConnectionRefusesEveryWrite)
{
  StorageFixture f;
  Objects objects = storedObjects(f);
  // Ends each session on this database except the one asking. count() is above 0 only if another
  // session existed, so "false" would mean there was no storage connection to lose.
  ASSERT_EQ(f.database.exec("SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity WHERE "
                            "datname = current_database() AND pid <> pg_backend_pid()"),
            QStringLiteral("true"));
  // pg_terminate_backend only signals the sessions. Polling until none is listed makes sure the
  // next write meets a closed session.
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    return f.database.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                           "pg_backend_pid()") == QStringLiteral("0");
  }));
  // The first statement after the end finds the session gone.
  auto noticed = f.storage->updateDocumentState(objects.doc);
  // Only completion matters here; whether this write succeeded or failed is left open. The loss is
  // then awaited by running the main executor.
  ASSERT_TRUE(f.settle(noticed));
  ASSERT_TRUE(runUntil(*f.main, [&] { return f.connection->isConnectionLost(); }));

  expectEveryWriteRefused(*f.storage, objects);
  // The rows include clearStorage and an erase of element 0, so an unchanged {1,2} shows that none
  // of them reached the table.
  EXPECT_EQ(f.database.exec("SELECT numbers::text FROM test_items WHERE id = 'guarded-item'"), QStringLiteral("{1,2}"));
}

// A connection that never started refuses every write.
TEST(StorageConnectionGuard, NeverStartedConnectionRefusesEveryWrite)
{
  StorageFixture f;
  // The objects come from a working store, while the storage under test gets its own connection,
  // on which no start is called.
  Objects objects = storedObjects(f);
  Wendrel::TypeRegistry registry;
  auto idle = std::make_shared<DocumentStoragePSQL>(std::make_shared<PsqlConnection>(), f.main, &registry, f.server);
  expectEveryWriteRefused(*idle, objects);
}
