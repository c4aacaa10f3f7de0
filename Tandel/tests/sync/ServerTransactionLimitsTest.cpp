// ServerTransactionLimitsTest.cpp - the limits on what one client message
// may hold come from the server's settings: applied when the server starts
// and after a settings update, brought into the range a peer can send, and
// enforced on a client's changes.
#include "support/DocConnTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerSyncLimits.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <QtCore/QVariant>

#include <gtest/gtest.h>

using namespace Tandel;

namespace
{
  /// The limits are process-wide: every test leaves the defaults behind.
  class ServerTransactionLimitsTest : public ::testing::Test
  {
  protected:
    void TearDown() override { ServerSyncLimits::apply(Settings()); }
  };
} // namespace

TEST_F(ServerTransactionLimitsTest, AppliedAtStartAndAfterASettingsUpdate)
{
  TandelTest::ServerFixture fixture(TandelTest::ServerStorage::Files);
  fixture.settings.setSyncMaxValueBytes(1000);
  fixture.settings.setSyncMaxVectorElements(50);
  fixture.settings.setSyncMaxTransactionActions(20);
  ASSERT_TRUE(fixture.start());
  EXPECT_EQ(ServerAttribute::maxValueBytes(), 1000u);
  EXPECT_EQ(ServerAttribute::maxVectorElements(), 50u);
  EXPECT_EQ(ServerTransaction::maxActions(), 20);

  Settings wanted = fixture.server->settings();
  wanted.setSyncMaxValueBytes(2000);
  wanted.setSyncMaxVectorElements(60);
  ASSERT_TRUE(fixture.server->updateSettings(wanted).has_value());
  EXPECT_EQ(ServerAttribute::maxValueBytes(), 2000u);
  EXPECT_EQ(ServerAttribute::maxVectorElements(), 60u);
  EXPECT_EQ(ServerTransaction::maxActions(), 20);
  EXPECT_EQ(fixture.server->settings().syncMaxValueBytes(), 2000);
}

// Defaults for a missing, unreadable or non-positive value; at most what the
// messages can carry.
TEST_F(ServerTransactionLimitsTest, SettingsKeepTheLimitsInRange)
{
  struct Row
  {
    const char* text;
    int32_t valueBytes;
    int32_t vectorElements;
  };
  const Row rows[] = {
    {nullptr, 64 * 1024 * 1024, 10'000'000},
    {"0", 64 * 1024 * 1024, 10'000'000},
    {"-5", 64 * 1024 * 1024, 10'000'000},
    {"many", 64 * 1024 * 1024, 10'000'000},
    {"1", 1, 1},
    {"10000000", 10'000'000, 10'000'000},
    {"10000001", 10'000'001, 10'000'000},
    {"100000001", 100'000'000, 10'000'000},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text ? row.text : "missing");
    Settings settings;
    if (row.text)
    {
      settings.setValue(QStringLiteral("sync/max-value-bytes"), QString::fromLatin1(row.text));
      settings.setValue(QStringLiteral("sync/max-vector-elements"), QString::fromLatin1(row.text));
    }
    EXPECT_EQ(settings.syncMaxValueBytes(), row.valueBytes);
    EXPECT_EQ(settings.syncMaxVectorElements(), row.vectorElements);
  }
}

// A client's value beyond the limit is refused; one within it is applied.
TEST_F(ServerTransactionLimitsTest, ClientValueBeyondTheLimitIsRefused)
{
  DocConnTest::World world;
  ASSERT_TRUE(world.started());
  Settings wanted = world.server().settings();
  wanted.setSyncMaxValueBytes(8);
  ASSERT_TRUE(world.server().updateSettings(wanted).has_value());

  auto doc = world.makeDocument("m1");
  auto value = DocConnTest::addNumber(DocConnTest::addNode(doc->rootNode(), "a"), "value", 1);
  DocConnTest::Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  world.settle();
  DocConnTest::bindAttributeReadId(*dc, 50, value);
  client.recorder->lines.clear();

  client.send(DocConnTest::NodeSyncBundle()
                .active(1)
                .attributeSimpleChange(50, QByteArray(8, 'y'))
                .attributeSimpleChange(50, QByteArray(12, 'x'))
                .documentEnd());
  ASSERT_TRUE(DocConnTest::waitUntil(
    [&] { return !DocConnTest::linesStartingWith(client.recorder->lines, "doc-end").isEmpty(); }));
  EXPECT_EQ(value->serializedValue(), QByteArray(8, 'y'));
}
