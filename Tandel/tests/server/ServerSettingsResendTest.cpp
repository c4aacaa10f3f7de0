// A settings change made while a client is connected reaches that client as
// a new shared configuration on stream 0.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <gtest/gtest.h>

using namespace Tandel;

// Logs a raw client in to a file-backed server, renames that server through updateSettings, then
// reads the new name out of the configuration message the client receives.
TEST(ServerSettingsResend, ConnectedClientGetsTheNewConfiguration)
{
  ConnTest::RunningServer running(ConnTest::Storage::File);
  ASSERT_TRUE(running.ok());
  RawEngine::Client client;
  ASSERT_TRUE(client.connectTo(running.port())) << client.error().toStdString();
  const auto login = client.login();
  ASSERT_TRUE(login);
  ASSERT_EQ(login->credentials.result, 0);

  // Starting from a copy of the live settings leaves the server name as the only difference.
  Settings wanted = running.server()->settings();
  wanted.setServerName(QStringLiteral("Room 4 wall"));
  ASSERT_TRUE(running.server()->updateSettings(wanted).has_value());

  const auto config = client.waitFor(MESSAGE_HAND_SHAKE_CONFIG);
  ASSERT_TRUE(config);
  // A configuration that still carried the previous name would fail here, so arrival alone does
  // not pass.
  EXPECT_EQ(config->map.value("system/server-name"), QByteArray("Room 4 wall"));
}
