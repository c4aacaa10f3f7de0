// TandelServerTest.cpp - the engine server object: start and stop on both
// storage modes, the listener, failed starts, and the connection ids.
#include "ServerTestSupport.hpp"

#include <Tandel/AuthHandler.hpp>
#include <Tandel/DocumentStorage.hpp>
#include <Tandel/ServerDocuments.hpp>
#include <Tandel/SqlConnection.hpp>
#include <Tandel/UserManager.hpp>

#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  class ServerStart : public testing::TestWithParam<ServerStorage>
  {
  };

  std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info)
  {
    return storageName(info.param);
  }
} // namespace

// A started server listens on the port it reports, has its store and user
// services, and a stop closes the listener and drops store and connection.
TEST_P(ServerStart, StartsListensAndStops)
{
  LogCapture log;
  ServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
  auto& server = *fixture.server;
  EXPECT_TRUE(server.isReady());
  EXPECT_FALSE(server.isInternalServer());
  EXPECT_EQ(server.numberOfOpenServerSockets(), 1);
  ASSERT_NE(fixture.port(), 0);
  EXPECT_NE(server.db(), nullptr);
  EXPECT_NE(server.sqlConnection(), nullptr);
  EXPECT_NE(server.userManager(), nullptr);
  EXPECT_NE(server.authHandler(), nullptr);
  EXPECT_TRUE(server.migrations().isEmpty());

  server.stop();
  EXPECT_EQ(server.numberOfOpenServerSockets(), 0);
  EXPECT_EQ(server.db(), nullptr);
  EXPECT_EQ(server.sqlConnection(), nullptr);
  EXPECT_TRUE(server.connections().isEmpty());
  EXPECT_FALSE(server.isReady());
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerStart, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
