// HostilePeerTest.cpp - the accepting transport against a peer that sends
// what it likes over a real loopback socket: output it never reads,
// unfinished messages, floods of frames that only make log lines, texts
// that would forge log lines, and ping intervals beyond the clock's range.
#include "BriskoTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/BufferAccount.hpp>
#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/WireProtocol.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Brisko;
using BriskoTest::RecordingReceiver;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

namespace
{
  QByteArray frame(unsigned type, unsigned sequence, unsigned messageEnd, const QByteArray& payload)
  {
    return BriskoTest::words({type, sequence, messageEnd, unsigned(payload.size())}) + payload;
  }

  int countContaining(const QStringList& texts, const QString& part)
  {
    int n = 0;
    for (const QString& text : texts)
      n += text.contains(part) ? 1 : 0;
    return n;
  }

  /// An accepting transport (as a server's) and a raw socket as its peer,
  /// which writes the protocol by hand.
  struct HostileConnection
  {
    QTcpServer listener;
    QTcpSocket peer;
    std::shared_ptr<TransportManagerTCP> master = std::make_shared<TransportManagerTCP>("hostile-master", true);
    RecordingReceiver receiver;

    /// Connects; `offer` is the protocol text the peer sends (0 byte included).
    bool open(const QByteArray& offer = QByteArray("brisko-protocol-offer:1.0.0", 28))
    {
      TestSupport::LoopbackListener::listen(listener);
      peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
      if (!waitUntil([&] { return listener.hasPendingConnections(); }, 5000))
        return false;
      std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
      socket->setParent(nullptr);
      master->init(std::move(socket));
      master->setAllReceivers(&receiver);
      peer.write(offer);
      return true;
    }

    /// Opens and waits for the master's protocol selection.
    bool connect()
    {
      if (!open())
        return false;
      QByteArray in;
      if (!waitUntil(
            [&] {
              in += peer.readAll();
              return in.contains('\0');
            },
            5000))
        return false;
      return master->state() == TransportManager::STATE_CONNECTED;
    }

    /// From now on the peer takes nothing from its socket.
    void stopReading()
    {
      peer.setReadBufferSize(1);
      peer.readAll();
    }

    bool sendRaw(const QByteArray& bytes)
    {
      if (peer.write(bytes) != bytes.size())
        return false;
      peer.flush();
      return true;
    }

    bool failed() const { return master->state() == TransportManager::STATE_FAILED; }
  };
}

// A peer that never reads: queued messages are refused and the connection
// fails with its reason once the unsent output would pass the limit; the
// count of unsent bytes never passes it meanwhile.
TEST(HostilePeerTest, UnsentOutputBeyondTheLimitClosesTheConnection)
{
  LogCapture log;
  HostileConnection c;
  ASSERT_TRUE(c.connect());
  constexpr int64_t limit = 4 * 1024 * 1024;
  c.master->setUnsentOutputLimit(limit);
  c.stopReading();

  const QByteArray message(60000, 'o');
  int64_t largest = 0;
  int accepted = 0;
  QElapsedTimer timer;
  timer.start();
  while (!c.failed() && timer.elapsed() < 10000)
  {
    for (int i = 0; i < 20 && c.master->addDataToWriteStream(2, message); ++i)
      ++accepted;
    largest = std::max(largest, c.master->unsentOutputBytes());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ASSERT_TRUE(c.failed());
  EXPECT_TRUE(c.master->protocolFailure());
  EXPECT_LE(largest, limit);
  EXPECT_EQ(c.master->unsentOutputBytes(), 0);
  EXPECT_FALSE(c.master->addDataToWriteStream(2, message));
  EXPECT_GT(accepted, int(limit / message.size()));
  EXPECT_EQ(countContaining(log.texts(Torvik::Trace::ERROR), "bytes of output not taken by the peer, more than the "
                                                             "limit of 4194304: closing the connection to 127.0.0.1"),
            1);
  // The socket is closed at once, not after its unsent bytes.
  EXPECT_FALSE(c.master->device()->isOpen());
}

// Pings from a peer that never reads: their replies stay within the same
// limit, and the connection fails with the reason.
TEST(HostilePeerTest, PingRepliesToANonReadingPeerAreBounded)
{
  LogCapture log;
  HostileConnection c;
  ASSERT_TRUE(c.connect());
  c.peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
  constexpr int64_t limit = 1024 * 1024;
  c.master->setUnsentOutputLimit(limit);
  c.stopReading();

  QByteArray pings;
  for (unsigned i = 0; i < 8192; ++i)
    pings += frame(FRAME_PING, i, 1, QByteArray());
  int64_t largest = 0;
  QElapsedTimer timer;
  timer.start();
  while (!c.failed() && timer.elapsed() < 10000)
  {
    if (c.peer.bytesToWrite() < 4 * pings.size())
      c.peer.write(pings);
    largest = std::max(largest, c.master->unsentOutputBytes());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ASSERT_TRUE(c.failed());
  EXPECT_LE(largest, limit);
  EXPECT_EQ(c.master->unsentOutputBytes(), 0);
  EXPECT_FALSE(c.master->device()->isOpen());
  EXPECT_EQ(countContaining(log.texts(Torvik::Trace::ERROR), "more than the limit of 1048576: closing the connection "
                                                             "to 127.0.0.1"),
            1);
  // The replies a read round collects are checked as they grow, so the
  // output passes the limit by little more than one check's worth.
  const QRegularExpression figure(QStringLiteral("# (\\d+) bytes of output not taken by the peer"));
  qint64 reported = -1;
  for (const QString& text : log.texts(Torvik::Trace::ERROR))
  {
    const QRegularExpressionMatch match = figure.match(text);
    if (match.hasMatch())
      reported = match.captured(1).toLongLong();
  }
  EXPECT_GT(reported, limit);
  EXPECT_LE(reported, limit + 256 * 1024);
}

namespace
{
  struct SentFrame
  {
    unsigned stream;
    int size;
    unsigned end;
  };

  struct ReassemblyRow
  {
    const char* name;
    int64_t perStream;
    int64_t total;
    std::vector<SentFrame> frames;
    /// The error's text; empty when every message is to arrive.
    QString error;
    /// Sizes of the delivered messages, in order.
    std::vector<int> delivered;
  };
}

// Unfinished messages are held only within the bound per stream and the
// budget of the connection; a message in one frame is never held.
TEST(HostilePeerTest, UnfinishedMessagesStayWithinTheirBounds)
{
  const int64_t none = TransportManager::UNLIMITED;
  const ReassemblyRow rows[] = {
    {"one stream beyond its bound",
     4096,
     none,
     {{3, 3000, 0}, {3, 3000, 0}},
     "An unfinished message on stream 3 would hold 6000 bytes, more than the 4096 allowed, closing the connection "
     "to 127.0.0.1",
     {}},
    {"a message in one frame is not held", 4096, 4096, {{3, 60000, 1}}, {}, {60000}},
    {"the last frame is not held", 4096, 4096, {{3, 4000, 0}, {3, 60000, 1}}, {}, {64000}},
    {"streams together beyond the budget",
     none,
     100000,
     {{1, 40000, 0}, {2, 40000, 0}, {4, 40000, 0}},
     "Unfinished messages would hold 120000 bytes, more than the 100000 allowed per connection, closing the "
     "connection to 127.0.0.1",
     {}},
    {"within both bounds",
     50000,
     100000,
     {{1, 40000, 0}, {2, 40000, 0}, {1, 1000, 1}, {2, 1000, 1}},
     {},
     {41000, 41000}},
  };
  for (const ReassemblyRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    LogCapture log;
    HostileConnection c;
    ASSERT_TRUE(c.connect());
    c.master->setReassemblyLimits(row.perStream, row.total);
    unsigned sequence[TransportManager::STREAM_COUNT] = {};
    int64_t largestHeld = 0;
    for (const SentFrame& f : row.frames)
    {
      ASSERT_TRUE(c.sendRaw(frame(f.stream, sequence[f.stream]++, f.end, QByteArray(f.size, char('a' + f.stream)))));
      waitUntil([&] { return c.peer.bytesToWrite() == 0 && c.master->device()->bytesAvailable() == 0; }, 2000);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      largestHeld = std::max(largestHeld, c.master->reassemblyBytes());
    }
    if (row.error.isEmpty())
    {
      ASSERT_TRUE(waitUntil([&] { return c.receiver.count() == row.delivered.size(); }, 5000));
      const auto deliveries = c.receiver.deliveries();
      for (size_t i = 0; i < deliveries.size(); ++i)
        EXPECT_EQ(deliveries[i].bytes.size(), row.delivered[i]);
      EXPECT_EQ(c.master->state(), TransportManager::STATE_CONNECTED);
      EXPECT_EQ(c.master->reassemblyBytes(), 0);
    }
    else
    {
      ASSERT_TRUE(waitUntil([&] { return c.failed(); }, 5000));
      EXPECT_TRUE(c.master->protocolFailure());
      EXPECT_EQ(c.receiver.count(), 0u);
      EXPECT_EQ(countContaining(log.texts(Torvik::Trace::ERROR), row.error), 1) << log.texts().join('\n').toStdString();
    }
    EXPECT_LE(largestHeld, std::min(row.total, int64_t(100000)));
  }
}

// A bound set small (as before a login) and lifted at run time applies from
// the next frame: the message under way completes.
TEST(HostilePeerTest, ReassemblyBoundsChangeAtRunTime)
{
  HostileConnection c;
  ASSERT_TRUE(c.connect());
  c.master->setReassemblyLimits(4096, 4096);
  ASSERT_TRUE(c.sendRaw(frame(5, 0, 0, QByteArray(3000, 'x'))));
  ASSERT_TRUE(waitUntil([&] { return c.master->reassemblyBytes() == 3000; }, 5000));
  c.master->setReassemblyLimits(TransportManager::UNLIMITED, TransportManager::UNLIMITED);
  ASSERT_TRUE(c.sendRaw(frame(5, 1, 0, QByteArray(60000, 'y')) + frame(5, 2, 1, QByteArray(100, 'z'))));
  ASSERT_TRUE(waitUntil([&] { return c.receiver.count() == 1; }, 5000));
  EXPECT_EQ(c.receiver.bytesOn(5), QByteArray(3000, 'x') + QByteArray(60000, 'y') + QByteArray(100, 'z'));
  EXPECT_EQ(c.master->reassemblyBytes(), 0);
  EXPECT_EQ(c.master->state(), TransportManager::STATE_CONNECTED);
}

// Frames that only make warnings (empty frames for a stream without a
// receiver, acknowledgements of frames never sent) give the first few lines
// in full, then a count, per connection; one acknowledgement frame gives
// one line however many entries it names.
TEST(HostilePeerTest, PeerCausedWarningsAreThinnedOut)
{
  LogCapture log;
  HostileConnection c;
  ASSERT_TRUE(c.connect());
  c.master->setReceiver(9, nullptr);

  QByteArray empties;
  for (unsigned i = 0; i < 20000; ++i)
    empties += frame(9, i, 1, QByteArray());
  QByteArray unknownAcks;
  for (unsigned i = 0; i < 16383; ++i)
    unknownAcks += BriskoTest::words({1, i});
  QByteArray ackFrames;
  for (int i = 0; i < 8; ++i)
    ackFrames += frame(FRAME_ACKNOWLEDGEMENT, 0, 1, unknownAcks);
  ASSERT_TRUE(c.sendRaw(empties + ackFrames));
  ASSERT_TRUE(waitUntil(
    [&] { return countContaining(log.texts(Torvik::Trace::ERROR), "Acknowledgement of 16383 unknown frames") == 5; },
    5000));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  EXPECT_EQ(countContaining(errors, "No receiver for stream index 9"), 5);
  EXPECT_EQ(countContaining(errors, "frames for streams without a receiver from 127.0.0.1 so far"), 2);
  EXPECT_EQ(countContaining(errors, "Acknowledgement of 16383 unknown frames (the first: stream 1, index 0) from "
                                    "127.0.0.1"),
            5);
  EXPECT_EQ(countContaining(errors, "WritePacketBufferQIO::processReply"), 0);
  EXPECT_LT(errors.size(), 20);
  EXPECT_EQ(c.master->state(), TransportManager::STATE_CONNECTED);

  // The transport's end reports what it did not log.
  c.master.reset();
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "In all 20000 frames for streams without a receiver and 8 "
                                                   "acknowledgement frames naming unknown frames"));
}

// A peer's protocol text reaches the log escaped: a line feed in it cannot
// start a forged line.
TEST(HostilePeerTest, ProtocolTextIsLoggedEscaped)
{
  LogCapture log;
  HostileConnection c;
  ASSERT_TRUE(c.open(QByteArray("brisko-protocol-offer:9.9.9\nERROR forged\r\x1b[2J") + '\0'));
  ASSERT_TRUE(waitUntil([&] { return c.failed(); }, 5000));
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING,
                           "None of the protocols match [brisko-protocol-offer:9.9.9\\nERROR forged\\r\\x1b[2J]"));
  for (const QString& text : log.texts())
    EXPECT_FALSE(text.contains('\n') || text.contains('\r')) << text.toStdString();
}

// Ping intervals beyond the clock's range (a huge, an infinite, a
// not-a-number value from the settings) are taken without overflow: the
// connection stays up and carries messages.
TEST(HostilePeerTest, HugePingIntervalsAreTaken)
{
  const double intervals[] = {1.0e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), -1.0};
  for (const double interval : intervals)
  {
    SCOPED_TRACE(interval);
    HostileConnection c;
    c.master->setPingParameters(interval, 15.0);
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.master->addDataToWriteStream(4, QByteArray("reply")));
    QByteArray in;
    ASSERT_TRUE(waitUntil(
      [&] {
        in += c.peer.readAll();
        return in.contains(frame(4, 0, 1, QByteArray("reply")));
      },
      5000));
    ASSERT_TRUE(c.sendRaw(frame(4, 0, 1, QByteArray("hello"))));
    ASSERT_TRUE(waitUntil([&] { return c.receiver.count() == 1; }, 5000));
    EXPECT_EQ(c.receiver.bytesOn(4), QByteArray("hello"));
    EXPECT_EQ(c.master->state(), TransportManager::STATE_CONNECTED);
  }
}

// The shared account's total follows the additions, and its listener is
// called once when a growth passes the limit, again only after a rearm;
// shrinking never calls it, nor does a limit of 0.
TEST(HostilePeerTest, BufferAccountCallsItsListenerOncePerPassing)
{
  struct Step
  {
    const char* name;
    int64_t delta;
    bool rearmBefore;
    int64_t held;
    int calls;
  };
  const Step steps[] = {
    {"below the limit", 600, false, 600, 0},
    {"at the limit", 400, false, 1000, 0},
    {"one past it", 1, false, 1001, 1},
    {"further growth before a rearm", 500, false, 1501, 1},
    {"shrinking after a rearm", -1, true, 1500, 1},
    {"growth after the rearm", 1, false, 1501, 2},
    {"back below", -1501, true, 0, 2},
  };
  int calls = 0;
  BufferAccount account(1000, [&calls] { ++calls; });
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    if (step.rearmBefore)
      account.rearm();
    account.add(step.delta);
    EXPECT_EQ(account.held(), step.held);
    EXPECT_EQ(calls, step.calls);
    EXPECT_EQ(account.isOverLimit(), step.held > 1000);
  }
  int unlimitedCalls = 0;
  BufferAccount unlimited(0, [&unlimitedCalls] { ++unlimitedCalls; });
  unlimited.add(int64_t(1) << 40);
  EXPECT_EQ(unlimitedCalls, 0);
  EXPECT_FALSE(unlimited.isOverLimit());
}

namespace
{
  /// The bytes a transport counts while it holds `unfinished` bytes of
  /// unfinished messages: the acknowledgements it sent count as unsent output
  /// until a round sees them taken by the carrier.
  bool heldAbout(int64_t held, int64_t unfinished) { return held >= unfinished && held < unfinished + 1024; }
}

// A transport brings the account up to what it holds of unfinished messages
// and of output its peer does not take; a close with a reason drops both,
// gives the account its bytes back and makes the reason the error text.
TEST(HostilePeerTest, TransportCountsItsBuffersInTheAccount)
{
  int calls = 0;
  const auto account = std::make_shared<BufferAccount>(int64_t(1) << 40, [&calls] { ++calls; });
  HostileConnection c;
  c.master->setBufferAccount(account);
  ASSERT_TRUE(c.connect());
  c.master->setReassemblyLimits(TransportManager::UNLIMITED, TransportManager::UNLIMITED);

  ASSERT_TRUE(c.sendRaw(frame(3, 0, 0, QByteArray(40000, 'a')) + frame(5, 0, 0, QByteArray(30000, 'b'))));
  EXPECT_TRUE(waitUntil([&] { return heldAbout(c.master->bufferedBytes(), 70000); }, 5000))
    << c.master->bufferedBytes();
  EXPECT_EQ(account->held(), c.master->bufferedBytes());
  // The message on stream 3 completes: its bytes leave the count.
  ASSERT_TRUE(c.sendRaw(frame(3, 1, 1, QByteArray(100, 'a'))));
  EXPECT_TRUE(waitUntil([&] { return heldAbout(c.master->bufferedBytes(), 30000); }, 5000))
    << c.master->bufferedBytes();
  ASSERT_TRUE(waitUntil([&] { return c.receiver.count() == 1u; }, 5000));

  c.peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
  c.stopReading();
  const QByteArray message(60000, 'o');
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(c.master->addDataToWriteStream(2, message));
  // Whatever the kernel took, most of the 12 MB stays here.
  EXPECT_TRUE(waitUntil([&] { return c.master->bufferedBytes() > 30000 + 4 * 1024 * 1024; }, 5000));
  EXPECT_EQ(account->held(), c.master->bufferedBytes());
  EXPECT_EQ(calls, 0);

  c.master->closeWithReason(QStringLiteral("Closed to keep the budget"));
  EXPECT_TRUE(c.failed());
  EXPECT_EQ(c.master->bufferedBytes(), 0);
  EXPECT_EQ(account->held(), 0);
  EXPECT_EQ(c.master->unsentOutputBytes(), 0);
  EXPECT_EQ(c.master->reassemblyBytes(), 0);
  EXPECT_EQ(c.master->errorString(), QStringLiteral("Closed to keep the budget"));
  EXPECT_FALSE(c.master->addDataToWriteStream(2, message));
}

// Given another account, a transport moves what it holds from the old one to
// the new one; a share counts in its parent as well, and what the transport
// lets go of later leaves the new account.
TEST(HostilePeerTest, TransportMovesItsBytesToAnotherAccount)
{
  const auto whole = std::make_shared<BufferAccount>(0, nullptr);
  const auto share = std::make_shared<BufferAccount>(0, nullptr, whole);
  HostileConnection c;
  c.master->setBufferAccount(share);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.sendRaw(frame(3, 0, 0, QByteArray(50000, 'a'))));
  EXPECT_TRUE(waitUntil([&] { return heldAbout(share->held(), 50000); }, 5000)) << share->held();
  EXPECT_EQ(whole->held(), share->held());

  c.master->setBufferAccount(whole);
  EXPECT_EQ(share->held(), 0);
  EXPECT_EQ(whole->held(), c.master->bufferedBytes());
  ASSERT_TRUE(c.sendRaw(frame(3, 1, 1, QByteArray(10, 'a'))));
  ASSERT_TRUE(waitUntil([&] { return c.receiver.count() == 1u; }, 5000));
  EXPECT_TRUE(waitUntil([&] { return whole->held() < 1024; }, 5000)) << whole->held();
  EXPECT_EQ(share->held(), 0);
}

// A transport that goes gives the account what it still held.
TEST(HostilePeerTest, TransportGivesItsBytesBackWhenItGoes)
{
  const auto account = std::make_shared<BufferAccount>(0, nullptr);
  {
    HostileConnection c;
    c.master->setBufferAccount(account);
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.sendRaw(frame(3, 0, 0, QByteArray(50000, 'a'))));
    EXPECT_TRUE(waitUntil([&] { return heldAbout(account->held(), 50000); }, 5000)) << account->held();
  }
  EXPECT_EQ(account->held(), 0);
}

// Peers that begin a message and send no more of it are closed once the
// time-out passes, their bytes given back, while a peer whose message keeps
// coming stays and gets it whole; the closes of one episode make one line.
TEST(HostilePeerTest, StalledUnfinishedMessageClosesTheConnection)
{
  LogCapture log;
  constexpr double timeout = 2.0;
  const auto account = std::make_shared<BufferAccount>(0, nullptr);
  HostileConnection stalled[3];
  HostileConnection steady;
  for (HostileConnection* c : {&stalled[0], &stalled[1], &stalled[2], &steady})
  {
    c->master->setUnfinishedMessageTimeout(timeout);
    c->master->setBufferAccount(account);
    ASSERT_TRUE(c->connect());
  }
  // Pings far apart: without the time-out's own round the next one would
  // come after the idle round's longest wait (30 s), past the loop below.
  for (HostileConnection& c : stalled)
  {
    c.master->setPingParameters(1000.0, 2000.0);
    ASSERT_TRUE(waitUntil([&] { return c.master->writeRoundPeriod() > 10000; }, 5000)) << c.master->writeRoundPeriod();
  }
  QElapsedTimer timer;
  timer.start();
  for (HostileConnection& c : stalled)
    ASSERT_TRUE(c.sendRaw(frame(3, 0, 0, QByteArray(60000, 's'))));
  ASSERT_TRUE(waitUntil([&] { return account->held() >= 3 * 60000; }, 5000)) << account->held();

  // The steady peer sends a piece of its message for every ping it gets
  // (every half second, a quarter of the time-out).
  const QByteArray piece(1000, 'k');
  unsigned sequence = 0;
  QByteArray in;
  const auto allStalledFailed = [&] {
    return std::all_of(std::begin(stalled), std::end(stalled), [](const HostileConnection& c) { return c.failed(); });
  };
  while (!allStalledFailed() && timer.elapsed() < 25000)
  {
    int pings = 0;
    waitUntil(
      [&] {
        in += steady.peer.readAll();
        while (in.size() >= FrameHeader::SIZE)
        {
          const FrameHeader header = FrameHeader::read(in.constData());
          if (in.size() < FrameHeader::SIZE + int(header.payloadLength))
            break;
          pings += header.type == FRAME_PING ? 1 : 0;
          in.remove(0, FrameHeader::SIZE + int(header.payloadLength));
        }
        return pings > 0 || allStalledFailed();
      },
      5000);
    if (pings > 0)
    {
      ASSERT_TRUE(steady.sendRaw(frame(3, sequence++, 0, piece)));
    }
  }
  ASSERT_TRUE(allStalledFailed());
  EXPECT_GE(timer.elapsed(), qint64(timeout * 1000) - 100);
  for (HostileConnection& c : stalled)
  {
    EXPECT_TRUE(c.master->protocolFailure());
    EXPECT_EQ(c.master->reassemblyBytes(), 0);
    EXPECT_EQ(c.master->bufferedBytes(), 0);
    EXPECT_FALSE(c.master->device()->isOpen());
  }

  ASSERT_EQ(steady.master->state(), TransportManager::STATE_CONNECTED);
  ASSERT_TRUE(steady.sendRaw(frame(3, sequence, 1, QByteArray("end"))));
  ASSERT_TRUE(waitUntil([&] { return steady.receiver.count() == 1u; }, 5000));
  EXPECT_EQ(steady.receiver.bytesOn(3), piece.repeated(int(sequence)) + QByteArray("end"));
  EXPECT_EQ(countContaining(log.texts(Torvik::Trace::ERROR), "had no frame for"), 1);
}
