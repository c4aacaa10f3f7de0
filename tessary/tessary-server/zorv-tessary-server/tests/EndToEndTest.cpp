// EndToEndTest.cpp - the user commands against the server's real REST API.
// The REST API (its core and administration) is not built yet, so nothing
// can answer these requests; the tests are skipped until it exists and then
// run against a server started on the installation below.
#include "support/CommandsTestSupport.hpp"

#include <ZorvTessaryServerCommands/AdminClient.hpp>
#include <ZorvTessaryServerCommands/UserCommands.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <gtest/gtest.h>

using namespace CommandsTest;
using namespace TessaryConnect;

namespace
{
  constexpr char NoRestApi[] = "needs the server's REST API (users and administration), which is not built yet";
} // namespace

// Create, find, change, block, unblock and delete one user through the
// running server; each command's token is gone afterwards.
TEST(UserCommandsEndToEnd, UserRoundTrip)
{
  GTEST_SKIP() << NoRestApi;
  Installation installation(Storage::Postgres, 0);
  const QString config = installation.writeConfig();
  createUserCommand(config, QStringLiteral("round.trip@example.org"), QStringLiteral("Round-Trip-Pass-1"), false);
  changeNameCommand(config, QStringLiteral("round.trip@example.org"), QStringLiteral("Round Trip"));
  setAdminCommand(config, QStringLiteral("round.trip@example.org"), true);
  setBlockedCommand(config, QStringLiteral("round.trip@example.org"), true);
  setBlockedCommand(config, QStringLiteral("round.trip@example.org"), false);
  {
    AdminClient client(config);
    const int id = client.findUserIdByEmail(QStringLiteral("round.trip@example.org"));
    ASSERT_GT(id, 0);
  }
  deleteUserCommand(config, QStringLiteral("round.trip@example.org"));
  AdminClient client(config);
  EXPECT_EQ(client.findUserIdByEmail(QStringLiteral("round.trip@example.org")), -1);
  EXPECT_EQ(
    installation.sql(QStringLiteral("SELECT count(*) FROM access_tokens WHERE description = 'Temporary token'")),
    QStringLiteral("1"));
}

// A command that ends while another runs leaves the other's token valid: the
// second client's next request still succeeds.
TEST(UserCommandsEndToEnd, ConcurrentCommandKeepsItsToken)
{
  GTEST_SKIP() << NoRestApi;
  Installation installation(Storage::Postgres, 0);
  const QString config = installation.writeConfig();
  AdminClient longer(config);
  {
    AdminClient shorter(config);
    (void)shorter.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 20);
  }
  EXPECT_TRUE(longer.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 20).isArray());
}
