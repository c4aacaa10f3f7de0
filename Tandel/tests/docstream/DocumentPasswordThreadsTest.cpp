// DocumentPasswordThreadsTest.cpp - document passwords are tested and hashed
// on the server's password executor: verify, change and new-document
// requests hash nowhere else.
#include "support/DocumentManageTestSupport.hpp"
#include "support/HashWatchSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <gtest/gtest.h>

using namespace DocManageTest;

// A right and a wrong verify, a change and a new document with a password:
// five hashes, all on password threads, with the answers the requests get
// anyway.
TEST(DocumentPasswordThreads, RequestsHashOnPasswordThreads)
{
  World world(TandelTest::ServerStorage::Files, [](Tandel::Settings& settings) { settings.setPasswordThreadCount(1); });
  ASSERT_TRUE(world.started());
  const auto document = world.addDocument("server-test", "Protected", QStringLiteral("first secret"));
  Client* client = world.addClient();
  ASSERT_NE(client, nullptr);

  TandelTest::WatchedHashes hashes(false);
  ASSERT_TRUE(client->send(simpleRequest(VERIFY, document->documentId(), QStringLiteral("first secret"), MAIN, 1)));
  auto answer = client->changeResponse(1, 30000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, 0);

  ASSERT_TRUE(client->send(simpleRequest(VERIFY, document->documentId(), QStringLiteral("wrong"), MAIN, 2)));
  answer = client->changeResponse(2, 30000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, 2);
  EXPECT_EQ(answer->text, QStringLiteral("Wrong password"));

  ASSERT_TRUE(client->send(
    changePassword(document->documentId(), QStringLiteral("first secret"), QStringLiteral("second secret"), MAIN, 3)));
  answer = client->changeResponse(3, 30000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, 0) << answer->text.toStdString();

  ASSERT_TRUE(client->send(newDocument(QStringLiteral("new secret"), 77, QStringLiteral("New"), "server-test",
                                       "00000000-0000-4000-8000-000000000077")));
  const auto created = client->newResponse(77, 30000);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->result, 1) << created->text.toStdString();

  EXPECT_EQ(hashes.watch.total.load(), 5);
  EXPECT_EQ(hashes.watch.elsewhere.load(), 0);
}
