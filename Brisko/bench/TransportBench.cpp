// Transport figures over loopback TCP: throughput of one connection beside
// raw TCP and beside the same transfer over TLS, small-message round-trip
// latency, and memory and CPU of idle connections.
#include <Brisko/TcpOverlappedSocket.hpp>
#include <Brisko/TlsTools.hpp>
#include <Brisko/TransportManagerSSL.hpp>
#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Brisko;

namespace
{
  QCoreApplication& app()
  {
    static int argc = 1;
    static char name[] = "BriskoBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = [] {
      // The event dispatcher of the server: epoll instead of poll over every socket.
      if (!qEnvironmentVariableIsSet("ZORV_QT_DISPATCHER"))
        QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
      auto* a = new QCoreApplication(argc, argv);
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
      // The TLS socket sets up on the background scheduler and connects from
      // the main-thread executor, driven here as the server drives it.
      static std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
      scheduler->run(2);
      auto* driver = new QTimer(a);
      QObject::connect(driver, &QTimer::timeout, [] { Temvo::mainThread()->run(0.005, 0.005); });
      driver->start(2);
      return a;
    }();
    return *instance;
  }

  bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000)
  {
    QElapsedTimer timer;
    timer.start();
    while (!done())
    {
      if (timer.elapsed() > timeoutMs)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
  }

  class CountingReceiver : public TransportReceiver
  {
  public:
    void receiveData(int, const QByteArray& data) override { bytes += data.size(); }
    qint64 bytes = 0;
  };

  /// Echoes every delivery back on the same stream.
  class EchoReceiver : public TransportReceiver
  {
  public:
    TransportManager* transport = nullptr;
    void receiveData(int stream, const QByteArray& data) override
    {
      transport->addDataToWriteStream(stream, QByteArray(data.constData(), data.size()));
    }
  };

  class TimingReceiver : public TransportReceiver
  {
  public:
    void receiveData(int, const QByteArray&) override { ++received; }
    int received = 0;
  };

  struct Pair
  {
    std::shared_ptr<TransportManagerTCP> client;
    std::shared_ptr<TransportManagerTCP> master;
  };

  /// Connects `count` client and master transports over loopback.
  std::vector<Pair> connectPairs(QTcpServer& server, int count)
  {
    std::vector<Pair> pairs;
    const QUrl url(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()));
    for (int i = 0; i < count; ++i)
    {
      Pair p;
      p.client = std::make_shared<TransportManagerTCP>("bench-client", false);
      p.master = std::make_shared<TransportManagerTCP>("bench-master", true);
      p.client->init(url);
      waitUntil([&] { return server.hasPendingConnections(); });
      std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
      socket->setParent(nullptr);
      p.master->init(std::move(socket));
      pairs.push_back(std::move(p));
    }
    waitUntil([&] {
      return std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) {
        return p.client->state() == TransportManager::STATE_CONNECTED &&
               p.master->state() == TransportManager::STATE_CONNECTED;
      });
    });
    return pairs;
  }

  /// Runs the event loop, sleeping while there is nothing to do.
  void runEventLoopFor(int ms)
  {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }

  long residentBytes()
  {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
  }

  double processCpuSeconds()
  {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }

  constexpr qint64 TRANSFER = 256LL * 1024 * 1024;
}

// One connection, 64 KiB messages on one stream, until the receiver has them all.
static void TransportThroughput(benchmark::State& state)
{
  app();
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  auto pairs = connectPairs(server, 1);
  CountingReceiver receiver;
  pairs[0].master->setReceiver(1, &receiver);
  const QByteArray message(65536, 'x');
  for (auto _ : state)
  {
    const qint64 target = receiver.bytes + TRANSFER;
    qint64 queued = 0;
    waitUntil([&] {
      while (queued < TRANSFER && pairs[0].client->spaceInWriteStream(1) > 0)
      {
        pairs[0].client->addDataToWriteStream(1, message);
        queued += message.size();
      }
      return receiver.bytes >= target;
    });
  }
  state.SetBytesProcessed(state.iterations() * TRANSFER);
  pairs[0].master->setReceiver(1, nullptr);
}
BENCHMARK(TransportThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

namespace
{
  /// The TLS end in front of a plain master, as a TLS front end would be.
  class TlsListener : public QTcpServer
  {
  public:
    TlsListener(const QString& certFile, const QString& keyFile)
    {
      m_certificate = QSslCertificate::fromPath(certFile).value(0);
      QFile file(keyFile);
      if (file.open(QIODevice::ReadOnly))
        m_key = QSslKey(file.readAll(), QSsl::Ec);
      listen(QHostAddress::LocalHost, 0);
    }

  protected:
    void incomingConnection(qintptr descriptor) override
    {
      auto* socket = new QSslSocket(this);
      socket->setSocketDescriptor(descriptor);
      socket->setLocalCertificate(m_certificate);
      socket->setPrivateKey(m_key);
      socket->setProtocol(QSsl::TlsV1_2OrLater);
      socket->startServerEncryption();
      addPendingConnection(socket);
    }

  private:
    QSslCertificate m_certificate;
    QSslKey m_key;
  };
}

// The transport's transfer over TLS: our TLS client socket at the client end,
// the front end's kind of TLS server end before a plain master.
static void TlsTransportThroughput(benchmark::State& state)
{
  app();
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/key.pem";
  const QString certFile = dir.path() + "/cert.pem";
  if (!TlsTools::createSelfSignedCert(keyFile, certFile, "127.0.0.1"))
  {
    state.SkipWithError("no certificate");
    return;
  }
  TlsListener server(certFile, keyFile);
  auto client = std::make_shared<TransportManagerSSL>("bench-tls-client", false);
  auto master = std::make_shared<TransportManagerTCP>("bench-tls-master", true);
  client->setCaCertificates(QSslCertificate::fromPath(certFile));
  client->init(QUrl(QStringLiteral("ssl://127.0.0.1:%1").arg(server.serverPort())));
  waitUntil([&] { return server.hasPendingConnections(); });
  std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
  socket->setParent(nullptr);
  master->init(std::move(socket));
  if (!waitUntil([&] {
        return client->state() == TransportManager::STATE_CONNECTED &&
               master->state() == TransportManager::STATE_CONNECTED;
      }))
  {
    state.SkipWithError("no TLS connection");
    return;
  }
  CountingReceiver receiver;
  master->setReceiver(1, &receiver);
  const QByteArray message(65536, 'x');
  for (auto _ : state)
  {
    const qint64 target = receiver.bytes + TRANSFER;
    qint64 queued = 0;
    waitUntil([&] {
      while (queued < TRANSFER && client->spaceInWriteStream(1) > 0)
      {
        client->addDataToWriteStream(1, message);
        queued += message.size();
      }
      return receiver.bytes >= target;
    });
  }
  state.SetBytesProcessed(state.iterations() * TRANSFER);
  master->setReceiver(1, nullptr);
}
BENCHMARK(TlsTransportThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same transfer over the same kind of socket pair without the transport.
static void RawTcpThroughput(benchmark::State& state)
{
  app();
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  TcpOverlappedSocket client;
  client.connectToHost(QHostAddress::LocalHost, server.serverPort());
  waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState && server.hasPendingConnections(); });
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
  qint64 received = 0;
  QObject::connect(peer.get(), &QIODevice::readyRead, [&] { received += peer->readAll().size(); });
  const QByteArray message(65536, 'x');
  for (auto _ : state)
  {
    const qint64 target = received + TRANSFER;
    qint64 queued = 0;
    waitUntil([&] {
      // Keep about as much queued as the transport would (its write space cap).
      while (queued < TRANSFER && client.bytesToWrite() < 524288)
      {
        client.write(message);
        queued += message.size();
      }
      return received >= target;
    });
  }
  state.SetBytesProcessed(state.iterations() * TRANSFER);
}
BENCHMARK(RawTcpThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Round trips of a 64-byte message echoed by the peer.
static void SmallMessageLatency(benchmark::State& state)
{
  app();
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  auto pairs = connectPairs(server, 1);
  EchoReceiver echo;
  echo.transport = pairs[0].master.get();
  TimingReceiver timing;
  pairs[0].master->setReceiver(2, &echo);
  pairs[0].client->setReceiver(2, &timing);
  const QByteArray message(64, 'l');
  std::vector<double> samples;
  for (auto _ : state)
  {
    QElapsedTimer timer;
    timer.start();
    const int expected = timing.received + 1;
    pairs[0].client->addDataToWriteStream(2, message);
    waitUntil([&] { return timing.received >= expected; });
    samples.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  pairs[0].master->setReceiver(2, nullptr);
  pairs[0].client->setReceiver(2, nullptr);
}
BENCHMARK(SmallMessageLatency)->Unit(benchmark::kMillisecond)->Iterations(2000)->UseRealTime();

// 1000 idle loopback connections (both ends in this process): resident memory
// per connection and the CPU they take while idle.
static void IdleConnections(benchmark::State& state)
{
  app();
  const int count = 1000;
  for (auto _ : state)
  {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    server.setMaxPendingConnections(count);
    const long before = residentBytes();
    auto pairs = connectPairs(server, count);
    // Let the handshakes and first pings settle.
    runEventLoopFor(1000);
    const long after = residentBytes();
    const double cpuStart = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runEventLoopFor(5000);
    const double cpu = processCpuSeconds() - cpuStart;
    state.counters["connections"] = count;
    state.counters["bytes_per_connection"] = double(after - before) / count;
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / (double(wall.elapsed()) / 1000.0);
    int connected = 0;
    for (const Pair& p : pairs)
      connected += p.client->state() == TransportManager::STATE_CONNECTED;
    state.counters["still_connected"] = connected;
  }
}
BENCHMARK(IdleConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
