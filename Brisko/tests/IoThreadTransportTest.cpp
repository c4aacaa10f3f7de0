// Accepted connections on I/O threads: the listener's queue, its rest at
// the descriptor limit, and its sockets,
// fan-out to readers while one of them stops reading, messages and state
// events reaching the receivers' thread in order, a peer that goes away in
// the middle of a large send, transports let go on the main thread or in an
// I/O thread's final round, and reading that pauses while the receivers fall
// behind.
#include "BriskoTestSupport.hpp"
#include "IoThreadTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/ThreadState.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/TcpDirectSocket.hpp>
#include <Brisko/TcpListener.hpp>
#include <Brisko/TcpOverlappedSocket.hpp>
#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportThreads.hpp>
#include <Brisko/WireProtocol.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

using namespace Brisko;
using BriskoTest::RecordingReceiver;
using TestSupport::waitUntil;

namespace
{
  using Server = BriskoTest::IoServer;
  using BriskoTest::numbered;
  using BriskoTest::series;

  /// What this thread's loop does before it waits, without waiting: the
  /// epoll dispatcher calls its handlers and the signal, another only sends
  /// the signal.
  void announceWait(QAbstractEventDispatcher& dispatcher)
  {
    if (auto* epoll = qobject_cast<Torvik::EpollEventDispatcher*>(&dispatcher))
      epoll->announceWait();
    else
      Q_EMIT dispatcher.aboutToBlock();
  }

  /// A peer over a plain blocking socket: it sends the protocol offer and
  /// then only reads, on whatever thread asks and without an event loop, so
  /// that a test can wait for frames while its own thread runs no events.
  class PlainPeer
  {
  public:
    explicit PlainPeer(quint16 port)
    {
      m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ProtocolOffer offer;
      offer.versions << protocolVersion();
      send(offer.toText() + '\0');
    }
    ~PlainPeer()
    {
      if (m_fd >= 0)
        ::close(m_fd);
    }
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }

    bool send(const QByteArray& bytes) const
    {
      return m_fd >= 0 && ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    /// One data frame of a whole message, as the transport frames it.
    bool sendMessage(int stream, uint16_t sequence, const QByteArray& payload) const
    {
      FrameHeader header;
      header.type = uint16_t(stream);
      header.sequence = sequence;
      header.messageEnd = 1;
      header.payloadLength = uint16_t(payload.size());
      QByteArray frame(FrameHeader::SIZE, '\0');
      header.write(frame.data());
      return send(frame + payload);
    }

    /// Reads until a data frame on `stream` carrying `payload` came, or
    /// `deadline` passed; other frames are stepped over.
    bool waitForFrame(int stream, const QByteArray& payload, std::chrono::steady_clock::time_point deadline)
    {
      for (;;)
      {
        if (takeFrame(stream, payload))
          return true;
        const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
          return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
          continue;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
          return false;
        m_in.append(buffer, int(n));
      }
    }

  private:
    bool takeFrame(int stream, const QByteArray& payload)
    {
      if (!m_selected)
      {
        const int zero = m_in.indexOf('\0');
        if (zero < 0)
          return false;
        m_in.remove(0, zero + 1);
        m_selected = true;
      }
      while (m_in.size() >= FrameHeader::SIZE)
      {
        const FrameHeader header = FrameHeader::read(m_in.constData());
        if (m_in.size() < FrameHeader::SIZE + header.payloadLength)
          return false;
        const QByteArray body = m_in.mid(FrameHeader::SIZE, header.payloadLength);
        m_in.remove(0, FrameHeader::SIZE + header.payloadLength);
        if (header.type == stream && body == payload)
          return true;
      }
      return false;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_selected = false;
    QByteArray m_in;
  };

  /// Masters on the pool's threads for plain peers, all connected. Their
  /// idle rounds wait for a ping far away: a frame that a round of its own
  /// does not send waits seconds, not a few milliseconds.
  struct PlainReaders
  {
    std::vector<std::unique_ptr<PlainPeer>> peers;
    std::vector<std::shared_ptr<TransportManagerTCP>> masters;
    RecordingReceiver receiver;

    bool connect(Server& server, int count)
    {
      TransportManagerQIODevice::setDefaultPingParameters(60.0, 120.0);
      const bool made = make(server, count);
      TransportManagerQIODevice::setDefaultPingParameters(0.5, 15.0);
      return made;
    }

    bool make(Server& server, int count)
    {
      for (int i = 0; i < count; ++i)
      {
        peers.push_back(std::make_unique<PlainPeer>(server.listener.serverPort()));
        masters.push_back(server.accept(&receiver, "io-plain"));
        if (!peers.back()->connected() || !masters.back())
          return false;
      }
      return waitUntil([&] {
        for (const auto& master : masters)
          if (master->state() != TransportManager::STATE_CONNECTED)
            return false;
        return true;
      });
    }

    /// Waits, without running this thread's events, until every peer has
    /// the message; the number of peers that have it.
    int waitForAll(const QByteArray& message, int timeoutMs)
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      int arrived = 0;
      for (const auto& peer : peers)
        arrived += peer->waitForFrame(3, message, deadline) ? 1 : 0;
      return arrived;
    }

    ~PlainReaders()
    {
      for (const auto& master : masters)
        if (master)
          master->setAllReceivers(nullptr);
    }
  };
}

// The listener's queue is the system's: a crowd connecting while nobody
// accepts is taken by the kernel at once instead of being dropped at Qt's 50
// and retried a second later. What it accepts sends directly.
TEST(TcpListenerTest, QueueTakesACrowdAndAcceptedSocketsSendDirectly)
{
  TcpListener listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  ASSERT_GE(TcpListener::systemListenBacklog(), 128);
  constexpr int crowd = 300;
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.serverPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < crowd; ++i)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS);
    sockets.push_back(fd);
  }
  // No event loop runs: only the kernel's queue answers. A dropped attempt
  // would be retried after a second, well past this wait.
  int connected = 0;
  for (int fd : sockets)
  {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1 && (p.revents & POLLOUT))
    {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
        ++connected;
    }
  }
  EXPECT_EQ(connected, crowd);

  ASSERT_TRUE(waitUntil([&] { return listener.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
  EXPECT_NE(qobject_cast<TcpDirectSocket*>(accepted.get()), nullptr);
  for (int fd : sockets)
    ::close(fd);
}

// At the descriptor limit, after the listener has accepted before (so an
// ordinary "nothing pending" came first), a failed accept is reported with
// the system's reason and the listener rests instead of polling the
// still-readable socket; once descriptors are free it accepts the waiting
// connection.
TEST(TcpListenerTest, RestsAtTheDescriptorLimitAndAcceptsAfterIt)
{
  TcpListener listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  int failures = 0;
  QObject::connect(&listener, &QTcpServer::acceptError, [&failures] { ++failures; });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.serverPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto connectOne = [&address] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  const int first = connectOne();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(waitUntil([&] { return listener.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> firstAccepted(listener.nextPendingConnection());

  // A thread makes its event dispatcher's wake-up descriptors when it first
  // runs, and GLib's dispatcher aborts the process when it cannot. On a busy
  // machine the scheduler's workers may first run only after the descriptors
  // are filled, so every other thread must have started and gone to sleep.
  std::vector<int> others = TestSupport::threadsNamed("");
  std::erase(others, TestSupport::systemThreadId());
  ASSERT_TRUE(others.empty() || TestSupport::waitUntilBlocked(others));

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);
  // One descriptor for the client's end; none is left for the accept.
  ::close(fillers.back());
  fillers.pop_back();
  const int waiting = connectOne();
  const auto release = [&] {
    for (const int fd : fillers)
      ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &original);
  };

  rusage start{};
  ::getrusage(RUSAGE_THREAD, &start);
  QElapsedTimer wall;
  wall.start();
  bool second = false;
  QTimer::singleShot(1000, [&second] { second = true; });
  while (!second)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  rusage end{};
  ::getrusage(RUSAGE_THREAD, &end);
  const double elapsed = double(wall.elapsed()) / 1000.0;
  const bool acceptedAtTheLimit = listener.hasPendingConnections();
  release();

  ASSERT_GE(waiting, 0);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  const double cpu = seconds(end.ru_utime) + seconds(end.ru_stime) - seconds(start.ru_utime) - seconds(start.ru_stime);
  EXPECT_LT(cpu, 0.3 * elapsed);
  EXPECT_FALSE(acceptedAtTheLimit);
  // One attempt per rest, not one per loop round.
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, int(elapsed * 1000 / TcpListener::ACCEPT_REST_MS) + 2);
  EXPECT_EQ(listener.acceptErrorString(), QString::fromLocal8Bit(std::strerror(EMFILE)));

  EXPECT_TRUE(waitUntil([&] { return listener.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
  EXPECT_NE(accepted, nullptr);
  ::close(waiting);
  ::close(first);
}

// Masters on two I/O threads: what the main thread queues reaches every
// reader whole and in order while one peer stops reading; what the readers
// send reaches the masters' receivers on the main thread, in order, as do
// the state events.
TEST(IoThreadTransport, FanOutWhileOneReaderStops)
{
  Server server;
  constexpr int readers = 4;
  constexpr int messages = 300;
  constexpr int size = 4000;

  std::vector<std::shared_ptr<TransportManagerTCP>> clients;
  std::vector<std::unique_ptr<RecordingReceiver>> atClients;
  std::vector<std::shared_ptr<TransportManagerTCP>> masters;
  std::vector<std::unique_ptr<RecordingReceiver>> atMasters;
  std::mutex threadsMutex;
  std::set<QThread*> receiverThreads;
  struct ThreadNoting : RecordingReceiver
  {
    std::mutex* mutex = nullptr;
    std::set<QThread*>* threads = nullptr;
    void receiveData(int stream, const QByteArray& data) override
    {
      {
        std::lock_guard lock(*mutex);
        threads->insert(QThread::currentThread());
      }
      RecordingReceiver::receiveData(stream, data);
    }
  };
  for (int i = 0; i < readers; ++i)
  {
    atClients.push_back(std::make_unique<RecordingReceiver>());
    auto client = std::make_shared<TransportManagerTCP>("io-reader", false);
    client->setAllReceivers(atClients.back().get());
    client->init(server.url());
    clients.push_back(client);
    auto noting = std::make_unique<ThreadNoting>();
    noting->mutex = &threadsMutex;
    noting->threads = &receiverThreads;
    atMasters.push_back(std::move(noting));
    masters.push_back(server.accept(atMasters.back().get(), "io-master"));
    ASSERT_TRUE(masters.back());
  }

  // The stopped reader speaks the protocol text, then reads nothing more.
  QTcpSocket stopped;
  ASSERT_TRUE(BriskoTest::connectStoppedReader(stopped, server.listener.serverPort()));
  RecordingReceiver atStoppedMaster;
  auto stoppedMaster = server.accept(&atStoppedMaster, "io-stopped");
  ASSERT_TRUE(stoppedMaster);

  std::vector<int> stateEvents(readers, 0);
  std::set<QThread*> eventThreads;
  for (int i = 0; i < readers; ++i)
  {
    masters[size_t(i)]->eventAddListener("state-changed", [&, i] {
      ++stateEvents[size_t(i)];
      eventThreads.insert(QThread::currentThread());
    });
  }
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < readers; ++i)
      if (clients[size_t(i)]->state() != TransportManager::STATE_CONNECTED ||
          masters[size_t(i)]->state() != TransportManager::STATE_CONNECTED)
        return false;
    return stoppedMaster->state() == TransportManager::STATE_CONNECTED;
  }));

  for (int m = 0; m < messages; ++m)
  {
    for (const auto& master : masters)
      master->addDataToWriteStream(3, numbered(m, size));
    stoppedMaster->addDataToWriteStream(3, numbered(m, size));
    for (const auto& client : clients)
      client->addDataToWriteStream(5, numbered(m, 100));
  }
  const QByteArray expected = series(messages, size);
  const QByteArray expectedUp = series(messages, 100);
  ASSERT_TRUE(waitUntil(
    [&] {
      for (int i = 0; i < readers; ++i)
        if (atClients[size_t(i)]->bytesOn(3).size() < expected.size() ||
            atMasters[size_t(i)]->bytesOn(5).size() < expectedUp.size())
          return false;
      return true;
    },
    20000));
  for (int i = 0; i < readers; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(atClients[size_t(i)]->bytesOn(3), expected);
    EXPECT_EQ(atMasters[size_t(i)]->bytesOn(5), expectedUp);
  }
  // The stopped peer's share waits, unsent, on its own connection.
  EXPECT_GT(stoppedMaster->unsentOutputBytes() + int64_t(stopped.bytesAvailable()), 0);
  EXPECT_EQ(stoppedMaster->state(), TransportManager::STATE_CONNECTED);
  EXPECT_EQ(receiverThreads, std::set<QThread*>{QThread::currentThread()});

  // A closing client: its master fails or closes, and says so here.
  clients[0]->closeConnection();
  ASSERT_TRUE(waitUntil([&] {
    const auto state = masters[0]->state();
    return (state == TransportManager::STATE_CLOSED || state == TransportManager::STATE_FAILED) && stateEvents[0] > 0;
  }));
  EXPECT_EQ(eventThreads, std::set<QThread*>{QThread::currentThread()});

  for (auto& master : masters)
    master->setAllReceivers(nullptr);
  for (auto& client : clients)
    client->setAllReceivers(nullptr);
  stoppedMaster->setAllReceivers(nullptr);
  TransportManager::clearConnectionFailure("127.0.0.1");
}

// A message queued on the receivers' thread to connections on I/O threads
// reaches every one of them once that thread's loop is about to wait, even
// when it runs no further events: the rounds a pass collected for the I/O
// threads are handed over before it sleeps.
TEST(IoThreadTransport, FanOutRoundsLeaveBeforeTheLoopWaits)
{
  Server server;
  // More than the first hand-overs of a pass take, on each of the two
  // threads: the last ones wait for the pass's end.
  constexpr int readers = 24;
  PlainReaders plain;
  ASSERT_TRUE(plain.connect(server, readers));

  const QByteArray message("change-1");
  for (const auto& master : plain.masters)
    ASSERT_TRUE(master->addDataToWriteStream(3, message));
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  ASSERT_TRUE(dispatcher);
  announceWait(*dispatcher);
  EXPECT_EQ(plain.waitForAll(message, 3000), readers);
  TransportManager::clearConnectionFailure("127.0.0.1");
}

// Messages queued while a RoundsHold lives wait for its end, and then leave
// as one frame per connection, in the order queued: a run of fanned-out
// messages costs each connection one write. A round handed over earlier
// would have sent the first message in a frame of its own.
TEST(IoThreadTransport, HeldRoundsLeaveInOneFramePerConnection)
{
  Server server;
  constexpr int readers = 6;
  constexpr int messages = 8;
  PlainReaders plain;
  ASSERT_TRUE(plain.connect(server, readers));
  // Two messages each first, with this thread's events run meanwhile:
  // every master has then started on its I/O thread, its rounds are past
  // the short ones that follow the handshake and wait for its far ping, and
  // the second message's own round sent it. No other round sends a part of
  // the run below.
  for (const QByteArray& warm : {QByteArray("first"), QByteArray("second")})
  {
    for (const auto& master : plain.masters)
      ASSERT_TRUE(master->addDataToWriteStream(3, warm));
    std::vector<bool> arrived(size_t(readers), false);
    ASSERT_TRUE(waitUntil([&] {
      for (int i = 0; i < readers; ++i)
        if (!arrived[size_t(i)])
          arrived[size_t(i)] = plain.peers[size_t(i)]->waitForFrame(
            3, warm, std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
      return std::all_of(arrived.begin(), arrived.end(), [](bool a) { return a; });
    }));
  }

  QByteArray run;
  {
    const TransportManagerQIODevice::RoundsHold hold;
    // Nested and inactive holds change nothing: the outer one decides.
    const TransportManagerQIODevice::RoundsHold inner;
    const TransportManagerQIODevice::RoundsHold inactive(false);
    for (int m = 0; m < messages; ++m)
    {
      const QByteArray message = "held-" + QByteArray::number(m);
      run += message;
      for (const auto& master : plain.masters)
        ASSERT_TRUE(master->addDataToWriteStream(3, message));
    }
    // Nothing left yet: every run waits whole, in one frame, for the hold.
    for (const auto& master : plain.masters)
      EXPECT_EQ(master->bytesInWriteStream(3), FrameHeader::SIZE + run.size());
  }
  // Every peer gets the whole run in one data frame (other frames would be
  // stepped over, and the run would never come whole).
  EXPECT_EQ(plain.waitForAll(run, 5000), readers);

  // Without a hold a lone message still leaves at once.
  const QByteArray lone("lone");
  for (const auto& master : plain.masters)
    ASSERT_TRUE(master->addDataToWriteStream(3, lone));
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  ASSERT_TRUE(dispatcher);
  announceWait(*dispatcher);
  EXPECT_EQ(plain.waitForAll(lone, 3000), readers);
  TransportManager::clearConnectionFailure("127.0.0.1");
}

// A peer that goes away while megabytes are on their way: the master on its
// I/O thread fails or closes, the main thread hears it, and the transports
// let go on the main thread go on their own threads without a fault.
TEST(IoThreadTransport, PeerLeavesDuringALargeSend)
{
  Server server;
  RecordingReceiver atClient;
  auto client = std::make_shared<TransportManagerTCP>("io-leaving", false);
  client->setAllReceivers(&atClient);
  client->init(server.url());
  RecordingReceiver atMaster;
  auto master = server.accept(&atMaster, "io-sender");
  ASSERT_TRUE(master);
  ASSERT_TRUE(waitUntil([&] { return master->state() == TransportManager::STATE_CONNECTED; }));
  std::vector<TransportManager::State> seen;
  master->eventAddListener("state-changed", [&] { seen.push_back(master->state()); });

  const QByteArray chunk(60000, 'x');
  for (int i = 0; i < 300; ++i)
    master->addDataToWriteStream(2, chunk);
  ASSERT_TRUE(waitUntil([&] { return atClient.bytesOn(2).size() > 0; }));
  client->setAllReceivers(nullptr);
  client.reset();
  ASSERT_TRUE(waitUntil([&] {
    return !seen.empty() &&
           (seen.back() == TransportManager::STATE_CLOSED || seen.back() == TransportManager::STATE_FAILED);
  }));
  // More output for a gone peer is refused or dropped, never a fault.
  master->addDataToWriteStream(2, chunk);
  master->closeConnection();
  EXPECT_EQ(master->state(), TransportManager::STATE_FAILED);
  master->setAllReceivers(nullptr);
  std::weak_ptr<TransportManagerTCP> weak = master;
  master.reset();
  // Deleted on its I/O thread, with the pool still running.
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
  // Time is what this checks: nothing left over faults within the window.
  BriskoTest::spin(50);
  TransportManager::clearConnectionFailure("127.0.0.1");
}

namespace
{
  /// Puts back the process-wide delivery and message limits a test changed.
  struct DeliveryDefaultsGuard
  {
    ~DeliveryDefaultsGuard()
    {
      TransportManagerQIODevice::setDefaultDeliveryPauseMark(int64_t(16) * 1024 * 1024);
      TransportManagerQIODevice::setDefaultMessageSizeLimit(int64_t(64) * 1024 * 1024);
    }
  };
}

// Receivers that fall behind a fast sender: the master stops reading at the
// pause mark (the rest waits in the kernel, the sender's window closes) and
// reads on once they have taken the backlog, every time. The receivers run
// on a thread of their own, so that the sender on the main thread goes on
// sending while they stall; what arrives is whole, in order, on a connection
// that stays up, and never more than the mark and one message waited.
TEST(IoThreadTransport, ReadingPausesWhileReceiversFallBehind)
{
  DeliveryDefaultsGuard guard;
  TestSupport::LogCapture log;
  constexpr int64_t pauseMark = 1024 * 1024;
  TransportManagerQIODevice::setDefaultDeliveryPauseMark(pauseMark);
  constexpr int size = 256 * 1024;
  constexpr int messages = 64;
  constexpr int stallEvery = 16;

  BriskoTest::ReceiversThread receivers;
  Server server;
  auto client = std::make_shared<TransportManagerTCP>("io-fast-sender", false);
  client->init(server.url());

  // Slow on purpose: every stallEvery-th message but the last keeps the
  // receivers' thread until the master has paused its reading.
  struct StallingReceiver : RecordingReceiver
  {
    std::shared_ptr<TransportManagerTCP> master;
    std::atomic<int> seen{0};
    std::atomic<int> stalls{0};
    std::atomic<int> pausedStalls{0};
    std::atomic<int64_t> largestBacklog{0};
    void receiveData(int stream, const QByteArray& data) override
    {
      RecordingReceiver::receiveData(stream, data);
      const int n = ++seen;
      if (n % stallEvery != 0 || n == messages)
        return;
      ++stalls;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!master->isReadingPaused() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (master->isReadingPaused())
        ++pausedStalls;
      largestBacklog = std::max(largestBacklog.load(), master->deliveryBacklogBytes());
    }
  } atMaster;
  auto master = server.accept(&atMaster, "io-slow-receivers", receivers.target);
  ASSERT_TRUE(master);
  atMaster.master = master;
  ASSERT_TRUE(BriskoTest::bothConnected(*client, *master));

  for (int m = 0; m < messages; ++m)
    ASSERT_TRUE(client->addDataToWriteStream(9, numbered(m, size)));
  const QByteArray expected = series(messages, size);
  ASSERT_TRUE(waitUntil([&] { return atMaster.bytesOn(9).size() >= expected.size(); }, 240000))
    << atMaster.bytesOn(9).size() << " bytes delivered, " << atMaster.stalls.load() << " stalls, reading "
    << (master->isReadingPaused() ? "paused" : "running") << ", backlog " << master->deliveryBacklogBytes()
    << ", client state " << int(client->state()) << ", master state " << int(master->state()) << "\n"
    << log.texts().join(QLatin1Char('\n')).toStdString();
  receivers.thread.quit();
  ASSERT_TRUE(receivers.thread.wait(60000));
  EXPECT_TRUE(atMaster.bytesOn(9) == expected);
  EXPECT_EQ(atMaster.stalls.load(), messages / stallEvery - 1);
  EXPECT_EQ(atMaster.pausedStalls.load(), atMaster.stalls.load());
  EXPECT_LE(atMaster.largestBacklog.load(), pauseMark + size);
  EXPECT_GE(atMaster.largestBacklog.load(), pauseMark / 2);
  EXPECT_FALSE(master->isReadingPaused());
  EXPECT_EQ(master->deliveryBacklogBytes(), 0);
  EXPECT_EQ(master->state(), TransportManager::STATE_CONNECTED);
  EXPECT_EQ(client->state(), TransportManager::STATE_CONNECTED);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();

  master->setAllReceivers(nullptr);
  client->closeConnection();
  TransportManager::clearConnectionFailure("127.0.0.1");
}

// The one peer a backlog bound still closes: one whose single message is
// larger than may wait for the receivers at all (possible only where the
// message size limit was raised above it). Nothing of it is delivered.
TEST(IoThreadTransport, MessageLargerThanTheDeliveryLimitCloses)
{
  DeliveryDefaultsGuard guard;
  TestSupport::LogCapture log;
  TransportManagerQIODevice::setDefaultMessageSizeLimit(TransportManagerQIODevice::DELIVERY_BACKLOG_LIMIT * 2);

  Server server;
  auto client = std::make_shared<TransportManagerTCP>("io-huge-sender", false);
  client->init(server.url());
  RecordingReceiver atMaster;
  auto master = server.accept(&atMaster, "io-huge-receiver");
  ASSERT_TRUE(master);
  ASSERT_TRUE(BriskoTest::bothConnected(*client, *master));
  ASSERT_TRUE(client->addDataToWriteStream(9, QByteArray(64 * 1024, 's')));
  ASSERT_TRUE(
    client->addDataToWriteStream(9, QByteArray(int(TransportManagerQIODevice::DELIVERY_BACKLOG_LIMIT) + 1, 'h')));
  ASSERT_TRUE(waitUntil([&] { return master->state() == TransportManager::STATE_FAILED; }, 120000));
  EXPECT_TRUE(master->protocolFailure());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("A message of 67108865 bytes on stream 9, more than "
                                                                "the 67108864 that may wait for the receivers")));
  // Time is what this checks: nothing more is delivered within the window.
  BriskoTest::spin(50);
  ASSERT_EQ(atMaster.count(), 1u);
  EXPECT_EQ(atMaster.bytesOn(9), QByteArray(64 * 1024, 's'));

  master->setAllReceivers(nullptr);
  client->closeConnection();
  TransportManager::clearConnectionFailure("127.0.0.1");
}

// A connection is read ahead of the others on its I/O thread once its peer
// sends messages, and no longer once it only pings and acknowledges.
TEST(IoThreadTransport, ConnectionBringingMessagesIsReadFirstUntilItGoesQuiet)
{
  Server server;
  auto client = std::make_shared<TransportManagerTCP>("io-writer", false);
  client->init(server.url());
  RecordingReceiver atMaster;
  auto master = server.accept(&atMaster, "io-read-first");
  ASSERT_TRUE(master);
  ASSERT_TRUE(BriskoTest::bothConnected(*client, *master));
  const auto readsFirst = [&master] { return BriskoTest::readsFirstOnItsThread(*master); };
  // The handshake brings no message.
  EXPECT_FALSE(readsFirst());
  ASSERT_TRUE(client->addDataToWriteStream(9, QByteArray("change")));
  ASSERT_TRUE(waitUntil([&] { return atMaster.count() == 1; }));
  EXPECT_TRUE(readsFirst());
  // From here the client only pings and acknowledges.
  ASSERT_TRUE(waitUntil([&] { return !readsFirst(); }, 20000));
  ASSERT_TRUE(client->addDataToWriteStream(9, QByteArray("again")));
  ASSERT_TRUE(waitUntil([&] { return atMaster.count() == 2; }));
  EXPECT_TRUE(readsFirst());
  EXPECT_EQ(atMaster.bytesOn(9), QByteArray("changeagain"));

  master->setAllReceivers(nullptr);
  client->closeConnection();
}

// While the receivers have not taken a connection's last messages it is read
// in its turn (reading it sooner would only cut what it sends into more
// batches), and first again once they have.
TEST(IoThreadTransport, WriterWhoseReceiversFallBehindIsReadInItsTurn)
{
  BriskoTest::ReceiversThread receivers;
  Server server;
  auto client = std::make_shared<TransportManagerTCP>("io-behind-writer", false);
  client->init(server.url());
  // Keeps the receivers' thread in the first message until released.
  struct HoldingReceiver : RecordingReceiver
  {
    std::mutex mutex;
    std::condition_variable released;
    bool hold = true;
    std::atomic<int> seen{0};
    void receiveData(int stream, const QByteArray& data) override
    {
      RecordingReceiver::receiveData(stream, data);
      if (++seen != 1)
        return;
      std::unique_lock lock(mutex);
      released.wait_for(lock, std::chrono::seconds(60), [this] { return !hold; });
    }
    void release()
    {
      const std::lock_guard lock(mutex);
      hold = false;
      released.notify_all();
    }
  } atMaster;
  auto master = server.accept(&atMaster, "io-behind-readers", receivers.target);
  ASSERT_TRUE(master);
  ASSERT_TRUE(BriskoTest::bothConnected(*client, *master));
  const auto readsFirst = [&master] { return BriskoTest::readsFirstOnItsThread(*master); };

  ASSERT_TRUE(client->addDataToWriteStream(9, QByteArray("one")));
  ASSERT_TRUE(waitUntil([&] { return atMaster.seen.load() == 1; }));
  EXPECT_TRUE(readsFirst());
  // Posted while the receivers hold the first: nothing waited before it.
  ASSERT_TRUE(client->addDataToWriteStream(9, QByteArray("two")));
  ASSERT_TRUE(waitUntil([&] { return master->deliveryBacklogBytes() > 0; }));
  const int64_t waiting = master->deliveryBacklogBytes();
  EXPECT_TRUE(readsFirst());
  // Posted behind the second, which the receivers have not taken.
  ASSERT_TRUE(client->addDataToWriteStream(9, QByteArray("three")));
  ASSERT_TRUE(waitUntil([&] { return master->deliveryBacklogBytes() > waiting; }));
  EXPECT_FALSE(readsFirst());
  atMaster.release();
  ASSERT_TRUE(waitUntil([&] { return atMaster.seen.load() == 3 && master->deliveryBacklogBytes() == 0; }));
  ASSERT_TRUE(client->addDataToWriteStream(9, QByteArray("four")));
  ASSERT_TRUE(waitUntil([&] { return atMaster.seen.load() == 4; }));
  EXPECT_TRUE(readsFirst());
  EXPECT_EQ(atMaster.bytesOn(9), QByteArray("onetwothreefour"));

  master->setAllReceivers(nullptr);
  client->closeConnection();
  receivers.thread.quit();
  ASSERT_TRUE(receivers.thread.wait(60000));
}

// A transport whose last holder lets go on its I/O thread in the pool's final
// round (as a closing connection's last round does) is deleted as that thread
// ends, not dropped with the thread's unrun events.
TEST(IoThreadTransport, LastHolderOnTheIoThreadAsThePoolEnds)
{
  std::atomic<bool> deleted{false};
  {
    TransportThreads pool{1, "TestIOEnd"};
    auto transport = TransportManagerTCP::create("io-last-round", true);
    QObject::connect(static_cast<QObject*>(transport.get()), &QObject::destroyed, [&deleted] { deleted = true; });
    transport->moveToIoThread(pool.next(), pool.deliveryTarget());
    ASSERT_TRUE(waitUntil([&] { return transport->thread() == pool.next(); }));
    // Runs on the I/O thread before the pool's closing round: it holds the
    // last reference, and lets go inside that thread's event loop once this
    // thread sleeps in the pool's destructor, which has posted that round.
    auto* target = transport.get();
    const int ending = TestSupport::systemThreadId();
    QMetaObject::invokeMethod(
      target,
      [held = std::move(transport), ending]() mutable {
        EXPECT_TRUE(TestSupport::waitUntilBlocked(ending)) << "the pool's destructor did not wait";
        held.reset();
      },
      Qt::QueuedConnection);
  }
  EXPECT_TRUE(deleted.load());
}
