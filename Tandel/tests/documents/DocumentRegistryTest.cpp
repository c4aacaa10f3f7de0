// DocumentRegistryTest.cpp - adding, deleting, finding and listing documents
// in the registry.
#include "support/DocumentTestSupport.hpp"

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Runs the document registry against a handler that writes down each push it receives as a short
  // string. The fixture ties server, registry, one known document type and that handler together,
  // and the tests then add, delete, look up and list documents. Comparing the whole list of
  // strings checks the number and the order of the pushes as well as their content. The registry's
  // listing flag changes what is sent, so tests switch it on only after the steps that should push
  // at once.
  struct Handler : DocumentHandlerInterface
  {
    QStringList calls;
    void sendDocumentInfo(const std::shared_ptr<ServerDocument>& d) override
    {
      calls << "info " + QString::fromUtf8(d->documentId()) + " " +
                 QString::fromUtf8(toStateString(d->documentState()));
    }
    void sendDocumentInfoUpdate(const ServerDocument& d) override
    {
      calls << "update " + QString::fromUtf8(d.documentId());
    }
    void sendDocumentInfoList() override { calls << "list"; }
    void forgetDocument(const QByteArray& id) override { calls << "forget " + QString::fromUtf8(id); }
    void sendDocumentState(const std::shared_ptr<ServerDocument>&) override { calls << "state"; }
  };

  // Made anew in each test, so recorded calls, log and listing flag do not carry over. Members are
  // built in the order they are declared: the registry takes the server, so the server has to
  // stand before it.
  struct DocumentRegistryFixture
  {
    std::shared_ptr<DocServer> server = std::make_shared<DocServer>();
    std::shared_ptr<ServerDocuments> documents = std::make_shared<ServerDocuments>(server);
    std::shared_ptr<Handler> handler = std::make_shared<Handler>();
    LogCapture log;

    DocumentRegistryFixture()
    {
      // The registry needs the server to be built, so the server can be given its registry only
      // now.
      server->registryOfDocuments = documents;
      documents->documentTypes().addDocumentType("doc-test", std::make_shared<ServerDocumentNodeTypes>("doc-test"));
      // The server's document handlers are the one route of the pushes.
      server->handlers << handler;
    }

    // The document belongs to the server but is not in the registry until a test passes it to
    // addDocument.
    std::shared_ptr<ServerDocument> named(const QByteArray& id, const QString& name)
    {
      auto doc = makeDocument(server, id);
      doc->setDocumentName(name);
      return doc;
    }
  };
} // namespace

// A second document of an id is refused; an undefined type is listed
// without node types; the listing flag holds back the document info.
TEST(DocumentRegistry, AddDocuments)
{
  DocumentRegistryFixture f;
  int added = 0;
  f.documents->onDocumentAdded.addListener([&](std::shared_ptr<ServerDocument>) { ++added; });
  auto first = f.named("a", QStringLiteral("Plans"));
  EXPECT_TRUE(f.documents->addDocument(first, false));
  EXPECT_TRUE(first->nodeTypes());
  // The id alone decides: the other name, "Copy", does not help, and the listener is not called,
  // so the count stays at 1.
  EXPECT_FALSE(f.documents->addDocument(f.named("a", QStringLiteral("Copy")), false));
  EXPECT_TRUE(f.log.contains("ServerDocuments::addDocument # Already present a"));
  EXPECT_EQ(added, 1);

  auto unknown = f.named("b", QStringLiteral("Odd"));
  unknown->setDocumentType("nobody-defines-this");
  EXPECT_TRUE(f.documents->addDocument(unknown, true));
  EXPECT_FALSE(unknown->nodeTypes());
  EXPECT_TRUE(f.log.contains("ServerDocuments::addDocument # Document node types not defined"));

  f.documents->setDbListingInProgress(true);
  EXPECT_TRUE(f.documents->addDocument(f.named("c", QStringLiteral("Quiet")), false));
  // "c" is missing because the flag was set before it was added. Only the push is held back: the
  // listener still ran, which makes the count below 3.
  EXPECT_EQ(f.handler->calls, QStringList({"info a active_autosave", "info b active_autosave"}));
  EXPECT_EQ(added, 3);
  EXPECT_EQ(f.documents->documentCount(), 3);
  EXPECT_EQ(f.documents->documentsInRAM(), 3);
  EXPECT_EQ(f.documents->nodeCount(), 3);
}

// Names are found ignoring case and never archived; ids in any state.
TEST(DocumentRegistry, FindAndDelete)
{
  DocumentRegistryFixture f;
  auto plans = f.named("a", QStringLiteral("plans"));
  f.documents->addDocument(plans, false);
  EXPECT_EQ(f.documents->findDocumentByName(QStringLiteral("PLANS")), plans);
  QStringList deleted;
  f.documents->onDocumentDeleted.addListener([&](QByteArray id, QByteArray type) {
    deleted << QString::fromUtf8(id + " " + type);
    // Listeners run while the document is still listed.
    EXPECT_TRUE(f.documents->findDocumentById(id));
  });
  // Adding the document has already pushed an "info"; clearing leaves only the calls of the
  // deletion to compare.
  f.handler->calls.clear();
  f.documents->deleteDocument(plans);
  EXPECT_EQ(plans->documentState(), DocumentStateArchived);
  EXPECT_EQ(deleted, QStringList({"a doc-test"}));
  // The order matters: the info already carries the archived state, and "forget" comes last, after
  // the handler has been told of the change.
  EXPECT_EQ(f.handler->calls, QStringList({"state", "info a archived", "forget a"}));
  EXPECT_FALSE(f.documents->findDocumentById("a"));
  EXPECT_FALSE(f.documents->findDocumentByName(QStringLiteral("plans")));

  auto archived = f.named("z", QStringLiteral("old"));
  archived->setDocumentState(DocumentStateArchived);
  // Archived before it is added, so the lookups below depend on the state alone and not on a
  // deletion.
  f.documents->addDocument(archived, false);
  EXPECT_TRUE(f.documents->findDocumentById("z"));
  EXPECT_FALSE(f.documents->findDocumentByName(QStringLiteral("old")));
}

// A list request during the store's listing is answered once, when it
// ends; a handler gone meanwhile is skipped.
TEST(DocumentRegistry, ListWaiters)
{
  DocumentRegistryFixture f;
  auto gone = std::make_shared<Handler>();
  f.documents->setDbListingInProgress(true);
  f.documents->sendDocumentList(f.handler);
  f.documents->sendDocumentList(gone);
  // Drops the test's reference while the request is still waiting. The recorded calls go with the
  // handler, so only the other handler's list can be compared.
  gone.reset();
  EXPECT_TRUE(f.handler->calls.isEmpty());
  f.documents->setDbListingInProgress(false);
  // A second round of listing with nobody waiting: the first end must have emptied the queue, or
  // "list" would be recorded twice.
  f.documents->setDbListingInProgress(true);
  f.documents->setDbListingInProgress(false);
  EXPECT_EQ(f.handler->calls, QStringList({"list"}));
  f.documents->sendDocumentList(f.handler);
  EXPECT_EQ(f.handler->calls, QStringList({"list", "list"}));
}

// Without a store the built-in documents cannot be made.
TEST(DocumentRegistry, InitWithoutStore)
{
  DocumentRegistryFixture f;
  auto ready = f.documents->init();
  // Nothing here runs an event loop, so the failure has to be in the future when init returns.
  // Both checks are ASSERTs because the next line reads the exception.
  ASSERT_TRUE(ready.isReady());
  ASSERT_TRUE(ready.hasException());
  // Comparing with a std::string compares the text; two plain char pointers would be compared by
  // address.
  EXPECT_EQ(ready.result().exception().what(), std::string("TandelServer not found"));
}
