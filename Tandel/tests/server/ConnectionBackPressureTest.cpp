// ConnectionBackPressureTest.cpp - a client over TCP on 127.0.0.1 that
// sends far faster than the server's receiver handles its bundles: the
// connection's queue of received bundles holds the transport's reading
// back, so the sender waits in the carrier instead of the queue passing its
// bound, and every bundle is handled in order.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/SlicedReceiver.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManagerQIODevice.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

using namespace Tandel;

namespace
{
  constexpr int Stream = 7;
  constexpr int BundleBytes = 64 * 1024;
  constexpr int64_t PauseMark = 1 << 20;

  /// Bundle `index`: its index in the first word, then words derived from it.
  QByteArray bundle(uint32_t index)
  {
    QByteArray bytes(BundleBytes, Qt::Uninitialized);
    auto* words = reinterpret_cast<uint32_t*>(bytes.data());
    for (int i = 0; i < BundleBytes / 4; ++i)
      words[i] = i == 0 ? index : index * 2654435761u + uint32_t(i);
    return bytes;
  }

  /// Handles one bundle per slice and takes a millisecond over it, far
  /// slower than loopback delivers; notes what the transport showed.
  class SlowReceiver : public SlicedReceiver
  {
  public:
    explicit SlowReceiver(std::shared_ptr<Brisko::TransportManagerQIODevice> transport)
      : m_transport(std::move(transport))
    {
    }

    qsizetype receiveSlice(int, const QByteArray& data, qsizetype offset, const Budget&) override
    {
      const uint32_t index = data.size() >= 4 ? *reinterpret_cast<const uint32_t*>(data.constData()) : ~0u;
      if (offset != 0 || index != handled || data != bundle(index))
        ++faults;
      ++handled;
      sawPause = sawPause || m_transport->isReadingPaused();
      peakHeld = std::max(peakHeld, m_transport->receiverHeldBytes());
      // Time is the point: the handler's pace is what makes the receiver slow.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return data.size();
    }

    uint32_t handled = 0;
    int faults = 0;
    bool sawPause = false;
    int64_t peakHeld = 0;

  private:
    std::shared_ptr<Brisko::TransportManagerQIODevice> m_transport;
  };

  /// Sets the pause mark for the transports made in its scope.
  struct PauseMarkScope
  {
    explicit PauseMarkScope(int64_t bytes) { Brisko::TransportManagerQIODevice::setDefaultDeliveryPauseMark(bytes); }
    ~PauseMarkScope() { Brisko::TransportManagerQIODevice::setDefaultDeliveryPauseMark(int64_t(16) * 1024 * 1024); }
  };
} // namespace

// 32 MiB to a receiver that handles 64 MiB/s at best, on a connection whose
// queue may hold 4 MiB: reading pauses at the mark (1 MiB) and resumes, the
// queue stays within the mark and a few bundles, every bundle arrives whole
// and in order, and the connection stays up without an error.
TEST(ConnectionBackPressure, SlowReceiverHoldsTheSenderBack)
{
  const PauseMarkScope mark(PauseMark);
  ConnTest::RunningServer running(ConnTest::Storage::File,
                                  [](Settings& settings) { settings.setMaxQueuedInputBytes(4 * 1024 * 1024); });
  ASSERT_TRUE(running.ok());
  TestSupport::LogCapture log;
  RawEngine::Client client;
  ASSERT_TRUE(client.connectTo(running.port()));
  const auto login = client.login();
  ASSERT_TRUE(login && login->credentials.result == 0);
  const auto connection = RawEngine::Client::connectionOf(*running.server(), client.connectionId());
  ASSERT_TRUE(connection);
  const auto transport = std::dynamic_pointer_cast<Brisko::TransportManagerQIODevice>(connection->transport());
  ASSERT_TRUE(transport);
  const auto receiver = std::make_shared<SlowReceiver>(transport);
  ASSERT_TRUE(connection->setReceiver(Stream, receiver));

  constexpr uint32_t Count = 512;
  for (uint32_t i = 0; i < Count; ++i)
    ASSERT_TRUE(client.sendFragmented(Stream, bundle(i))) << i;
  ASSERT_TRUE(ConnTest::waitUntil([&] { return receiver->handled >= Count || connection->isClosing(); }, 120000));
  EXPECT_FALSE(connection->isClosing());
  EXPECT_EQ(receiver->handled, Count);
  EXPECT_EQ(receiver->faults, 0);
  EXPECT_TRUE(receiver->sawPause);
  EXPECT_GT(receiver->peakHeld, 0);
  EXPECT_LE(receiver->peakHeld, PauseMark + 4 * BundleBytes);
  EXPECT_FALSE(log.contains(QStringLiteral("Too much received data waiting")));
  EXPECT_FALSE(client.waitFor(MESSAGE_CONNECTION_SHUTDOWN, 100));
  // Everything handled: nothing is held and reading goes on.
  EXPECT_TRUE(ConnTest::waitUntil([&] { return !transport->isReadingPaused(); }));
  EXPECT_EQ(transport->receiverHeldBytes(), 0);
}
