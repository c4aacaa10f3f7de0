// ScreenSetupTest.cpp - a screen set up from a touch configuration: bridge, server and TUIO writer.
#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/NetBridgeServer.hpp>
#include <Gestra/touch/Screen.hpp>
#include <Gestra/touch/ServerConfiguration.hpp>
#include <Gestra/touch/TUIOWriter.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

using namespace Gestra;

namespace
{
  class ScreenSetupTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      m_watchDogWasEnabled = Torvik::WatchDog::isEnabled();
      Torvik::WatchDog::setEnabled(false);
      ASSERT_TRUE(m_dir.isValid());
    }
    void TearDown() override { Torvik::WatchDog::setEnabled(m_watchDogWasEnabled); }

    QString writeConfig(const QByteArray& text)
    {
      const QString path = m_dir.filePath(QStringLiteral("touch.cfg"));
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(text);
      return path;
    }

    QTemporaryDir m_dir;
    bool m_watchDogWasEnabled = false;
  };

  class SsSource : public AsyncTrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 5, 5); }
  };

  bool ssConnects(int port)
  {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    return socket.waitForConnected(5000);
  }
}

TEST_F(ScreenSetupTest, BinaryServerPortStartsTheServerAtLocalhost)
{
  const int port = TestSupport::freePort();
  const QString path = writeConfig(QStringLiteral("Globals {\n  binary-server-port = \"%1\"\n}\n").arg(port).toUtf8());
  Screen screen;
  ASSERT_TRUE(screen.initialize(path, nullptr));
  ASSERT_NE(screen.netBridgeServer(), nullptr);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return screen.netBridgeServer()->isListening(); }));
  EXPECT_TRUE(ssConnects(port));
  EXPECT_EQ(screen.tuioWriter(), nullptr);
  EXPECT_TRUE(screen.totalOutputArea().isEmpty());
}

TEST_F(ScreenSetupTest, TuioSenderChunkMakesAWriter)
{
  struct Row
  {
    const char* text;
    bool writer;
    int features;
  };
  const Row rows[] = {
    {"Globals {\n}\n", false, 0},
    {"Globals {\n}\nTUIOSender {\n}\n", true, TUIOWriter::FINGERS | TUIOWriter::OBJECTS},
    {"TUIOSender {\n  port = \"1\"\n  features = \"hands\"\n}\n", true, TUIOWriter::HANDS},
  };
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    Screen screen;
    ASSERT_TRUE(screen.initialize(writeConfig(row.text), nullptr)) << row.text;
    EXPECT_EQ(screen.netBridgeServer(), nullptr);
    ASSERT_EQ(screen.tuioWriter() != nullptr, row.writer) << row.text;
    EXPECT_EQ(log.contains(Torvik::Trace::INFO, QStringLiteral("Setting up a TUIO writer")), row.writer);
    if (row.writer)
    {
      EXPECT_EQ(screen.tuioWriter()->features(), row.features) << row.text;
      EXPECT_EQ(screen.tuioWriter()->maxPacketSize(), 1500);
    }
  }
}

TEST_F(ScreenSetupTest, InitFunctionSkipsTheFile)
{
  const int port = TestSupport::freePort();
  Screen screen;
  QString seen;
  screen.setTrackingSourceInitFunction([&](const QString& path, ServerConfiguration& server) {
    seen = path;
    server.port = port;
    return std::make_shared<SsSource>();
  });
  // The file does not exist: it is never read.
  const QString path = m_dir.filePath(QStringLiteral("missing.cfg"));
  ASSERT_TRUE(screen.initialize(path, nullptr));
  EXPECT_EQ(seen, path);
  EXPECT_EQ(screen.totalOutputArea(), Geomi::RectT<float>(0, 0, 5, 5));
  ASSERT_NE(screen.netBridgeServer(), nullptr);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return screen.netBridgeServer()->isListening(); }));
  EXPECT_TRUE(ssConnects(port));
  EXPECT_EQ(screen.tuioWriter(), nullptr);

  // A null source fails and leaves the earlier one.
  screen.setTrackingSourceInitFunction([](const QString&, ServerConfiguration&) { return nullptr; });
  TestSupport::LogCapture log;
  EXPECT_FALSE(screen.initialize(path, nullptr));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("Failed to initialize touch")).size(), 1);
  EXPECT_EQ(screen.totalOutputArea(), Geomi::RectT<float>(0, 0, 5, 5));
}

// The screen answers its cluster bridge's count of network bridge sources;
// an application's own source and the dummy bridge have none.
TEST_F(ScreenSetupTest, NetBridgeSourcesCountIsTheBridges)
{
  const QString path = writeConfig("NetBridge {\n  host = \"127.0.0.5\"\n  port = \"2\"\n}\n");
  Screen bridged;
  ASSERT_TRUE(bridged.initialize(path, nullptr));
  EXPECT_EQ(bridged.netBridgeSourcesCount(), 1u);

  Screen dummy;
  EXPECT_EQ(dummy.netBridgeSourcesCount(), 0u);
  dummy.initializeDummy(nullptr);
  EXPECT_EQ(dummy.netBridgeSourcesCount(), 0u);

  Screen own;
  own.setTrackingSourceInitFunction([](const QString&, ServerConfiguration&) { return std::make_shared<SsSource>(); });
  ASSERT_TRUE(own.initialize(m_dir.filePath(QStringLiteral("missing.cfg")), nullptr));
  EXPECT_EQ(own.netBridgeSourcesCount(), 0u);
}

TEST_F(ScreenSetupTest, UnreadableFile)
{
  TestSupport::LogCapture log;
  Screen screen;
  const QString path = m_dir.filePath(QStringLiteral("missing.cfg"));
  EXPECT_FALSE(screen.initialize(path, nullptr));
  EXPECT_TRUE(
    log.contains(Torvik::Trace::ERROR, QStringLiteral("Failed to parse touch configuration file '%1'").arg(path)));
  EXPECT_TRUE(screen.totalOutputArea().isEmpty());
}

TEST_F(ScreenSetupTest, DummyProducesOnUpdate)
{
  Screen screen;
  screen.initializeDummy(nullptr);
  EXPECT_TRUE(screen.totalOutputArea().isEmpty());
  EXPECT_EQ(screen.netBridgeServer(), nullptr);
  EXPECT_EQ(screen.tuioWriter(), nullptr);
  screen.update(1000, true);
  EXPECT_TRUE(TestSupport::waitUntil([&] {
    screen.update(0, true);
    return screen.latestSampleNumber() >= 0;
  }));
}
