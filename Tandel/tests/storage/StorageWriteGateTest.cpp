// StorageWriteGateTest.cpp - the PostgreSQL store's executor, through which
// flushes and saves pass, after a failed write and after a lost connection.
#include "support/StorageTestSupport.hpp"

#include <Async/FutureException.hpp>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// One empty step through the store's executor, as a flush makes it.
  DocumentStorage::Done step(StorageFixture& f)
  {
    return Async::via(f.storage->storageExecutor(), [] {});
  }

  bool passes(StorageFixture& f)
  {
    auto done = step(f);
    return f.settle(done) && done.hasValue();
  }

  bool isBroken(DocumentStorage::Done& done)
  {
    return done.hasException() && done.result().exception().get_exception<Async::BrokenPromise>() != nullptr;
  }
} // namespace

// A refused write (nothing ran in the database) keeps the gate open; a write
// whose statement fails closes it for good, while later writes still run.
TEST(StorageWriteGate, FailedWriteHoldsEveryLaterStep)
{
  StorageFixture f;
  auto doc = f.newDocument("gated");
  auto added = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(added));
  ASSERT_TRUE(added.hasValue());
  ASSERT_TRUE(passes(f));

  auto twice = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(twice));
  EXPECT_TRUE(twice.hasException());
  EXPECT_FALSE(f.storage->hasFailedWrite());
  EXPECT_TRUE(passes(f)) << "a refusal is no failed write";

  // A node type without a table: its insert fails in the database.
  auto broken = f.storage->addNodeToStorage(f.addNode(doc->rootNode(), "no-table", "broken_item"), doc->rootNode());
  auto held = step(f);
  ASSERT_TRUE(f.settle(held));
  ASSERT_TRUE(broken.isReady());
  EXPECT_TRUE(broken.hasException());
  EXPECT_TRUE(f.storage->hasFailedWrite());
  EXPECT_TRUE(isBroken(held)) << "a step queued after the failed write is never answered as done";
  EXPECT_TRUE(f.log.contains("DocumentStoragePSQL::writeFailed # addNodeToStorage failed in the database"));

  auto later = f.storage->addNodeToStorage(f.addNode(doc->rootNode(), "after"), doc->rootNode());
  ASSERT_TRUE(f.settle(later));
  EXPECT_TRUE(later.hasValue());
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM nodes WHERE id = 'after'"), QStringLiteral("1"));
  auto stillHeld = step(f);
  ASSERT_TRUE(f.settle(stillHeld));
  EXPECT_TRUE(isBroken(stillHeld));
  EXPECT_FALSE(f.connection->isConnectionLost());
}

// A session the database ended: the first failed statement makes the
// connection check it, give up once (one line), drop what was queued and
// refuse everything later.
TEST(StorageWriteGate, LostSessionStopsAllDatabaseWork)
{
  StorageFixture f;
  auto doc = f.newDocument("lost");
  auto added = f.storage->addDocumentToStorage(doc);
  ASSERT_TRUE(f.settle(added));
  ASSERT_TRUE(passes(f));
  ASSERT_EQ(f.database.exec("SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity WHERE "
                            "datname = current_database() AND pid <> pg_backend_pid()"),
            QStringLiteral("true"));

  std::vector<DocumentStorage::Done> writes;
  for (int i = 0; i < 20; ++i)
    writes.push_back(f.storage->updateDocumentState(doc));
  auto held = step(f);
  ASSERT_TRUE(f.settle(held));
  for (auto& write : writes)
  {
    ASSERT_TRUE(f.settle(write));
    EXPECT_TRUE(write.hasException());
  }
  EXPECT_TRUE(isBroken(held));
  EXPECT_TRUE(f.connection->isConnectionLost());
  EXPECT_FALSE(f.connection->hasConnection());
  EXPECT_EQ(f.log.texts()
              .filter(QStringLiteral("SqlConnection::connectionLost # Lost the connection to the database at "))
              .size(),
            1);
  EXPECT_LE(f.log.texts().filter(QStringLiteral("Failed to execute SQL query")).size(), 1);

  auto refused = f.storage->updateDocumentState(doc);
  ASSERT_TRUE(refused.isReady());
  EXPECT_TRUE(refused.hasException());
  auto after = step(f);
  ASSERT_TRUE(f.settle(after));
  EXPECT_TRUE(isBroken(after));
}
