// TandelServerSettingsTest.cpp - changing the configuration of a running
// engine server: live keys are saved to the settings file and announced.
#include "support/ServerTestSupport.hpp"

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

// A live key that changes is saved to the file and announced once; a key
// that needs a restart is neither saved nor taken; no change saves nothing.
TEST(ServerSettingsUpdate, SavesLiveKeysAndAnnounces)
{
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  const QString path = fixture.dir.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(fixture.settings.save(path));
  auto loaded = Settings::load(path);
  ASSERT_TRUE(loaded.has_value());
  fixture.settings = *loaded;
  ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
  auto& server = *fixture.server;
  int announced = 0;
  QObject::connect(&server, &TandelServer::settingsUpdated, [&] { ++announced; });

  Settings wanted = server.settings();
  wanted.setServerName(QStringLiteral("Renamed server"));
  wanted.setTcpPort(1);
  ASSERT_TRUE(server.updateSettings(wanted).has_value());
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(server.settings().serverName(), QStringLiteral("Renamed server"));
  EXPECT_EQ(server.settings().tcpPort(), 0);
  auto onDisk = Settings::load(path);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->serverName(), QStringLiteral("Renamed server"));
  EXPECT_EQ(onDisk->tcpPort(), 0);

  ASSERT_TRUE(server.updateSettings(server.settings()).has_value());
  EXPECT_EQ(announced, 1);
}

// The servers' colour-preset defaults are live keys without typed accessors:
// a change is taken, saved to the file and announced; the same texts again
// change nothing.
TEST(ServerSettingsUpdate, TakesColourPresetDefaults)
{
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  const QString path = fixture.dir.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(fixture.settings.save(path));
  auto loaded = Settings::load(path);
  ASSERT_TRUE(loaded.has_value());
  fixture.settings = *loaded;
  ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
  auto& server = *fixture.server;
  int announced = 0;
  QObject::connect(&server, &TandelServer::settingsUpdated, [&] { ++announced; });

  const QString pen = QStringLiteral("canvas/default-pen-color-presets");
  const QString note = QStringLiteral("canvas/default-note-background-color-presets");
  // An empty list where there was none is no change: both read as no presets.
  Settings blank = server.settings();
  blank.setValue(pen, QString());
  ASSERT_TRUE(server.updateSettings(blank).has_value());
  EXPECT_EQ(announced, 0);

  Settings wanted = server.settings();
  wanted.setValue(pen, QStringLiteral("#ff0000,#00ff00"));
  wanted.setValue(note, QStringLiteral("#0000ff"));
  ASSERT_TRUE(server.updateSettings(wanted).has_value());
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(server.settings().value(pen, QString()).toString(), QStringLiteral("#ff0000,#00ff00"));
  EXPECT_EQ(server.settings().value(note, QString()).toString(), QStringLiteral("#0000ff"));
  auto onDisk = Settings::load(path);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->value(pen, QString()).toString(), QStringLiteral("#ff0000,#00ff00"));
  EXPECT_EQ(onDisk->value(note, QString()).toString(), QStringLiteral("#0000ff"));

  ASSERT_TRUE(server.updateSettings(wanted).has_value());
  EXPECT_EQ(announced, 1);
  // Emptying a list is a change.
  wanted.setValue(pen, QString());
  ASSERT_TRUE(server.updateSettings(wanted).has_value());
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(server.settings().value(pen, QStringLiteral("unset")).toString(), QString());
}
