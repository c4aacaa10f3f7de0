// Attribute-sync sessions on 127.0.0.1: map messages per second beside socat
// taking the same bytes, cycles of 10,000 float changes between two trees
// (bundles, bytes and latency to the remote listener) and the ping round trip.
#include <Wendrel/ConnectionThread.hpp>
#include <Wendrel/FinalConnection.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/SessionSettings.hpp>
#include <Wendrel/SyncConnection.hpp>

#include <Attrix/AttributeT.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
  using Clock = std::chrono::steady_clock;

  /// Counts "set" map messages.
  class MapCounter : public Wendrel::ConnectionThread
  {
  public:
    using Wendrel::ConnectionThread::ConnectionThread;
    // The thread is ended here rather than in a base destructor because parse() is virtual and
    // writes maps, and both belong to this class, which is gone once this body returns.
    ~MapCounter() override
    {
      stop();
      waitEnd(0);
    }
    // Atomic because parse() raises it while the benchmark thread polls it.
    std::atomic<int64_t> maps{0};

  protected:
    bool parse(const QString& line) override
    {
      if (!line.startsWith(QLatin1String("set ")))
        return false;
      // The number after the four characters of "set " goes to readMap(), so "set 57" passes 57.
      // The count rises only afterwards, so a counted message has had its map read.
      readMap(line.mid(4).toInt());
      ++maps;
      return true;
    }
  };

  // Plays the client's half of the login by hand on a plain socket. The other end must already be
  // running, since each step waits for its answer.
  QByteArray handshake(Torvik::TCPSocket& socket)
  {
    auto readLine = [&] {
      QByteArray out;
      char c = 0;
      // Reading one byte at a time takes nothing beyond the newline, which matters because the raw
      // challenge bytes directly follow a text line.
      while (socket.read(&c, 1, true) == 1)
      {
        if (c == '\n')
        {
          // Empty lines are skipped, so "\n\nok\n" yields "ok". If a read fails, whatever was
          // gathered so far is returned.
          if (!out.isEmpty())
            return out;
          continue;
        }
        out.append(c);
      }
      return out;
    };
    readLine();
    QByteArray challenge(64, '\0');
    socket.read(challenge.data(), 64, true);
    QCryptographicHash hash(QCryptographicHash::Md5);
    // The key is hashed between the two 32-byte halves of the challenge. The reply carries the raw
    // 16-byte digest with no newline after it.
    hash.addData(challenge.left(32) + Wendrel::SessionSettings::peerKey() + challenge.mid(32));
    const QByteArray reply = QByteArray(Wendrel::ConnectionThread::BANNER) + "\n" +
                             Wendrel::SessionSettings::LOGIN_WORD + "\n" + hash.result();
    socket.write(reply.constData(), reply.size());
    readLine(); // "ok"
    // This line has to be consumed too, or its bytes would be taken for the first ping reply in
    // BM_PingRoundTrip.
    readLine(); // "ping initialized"
    return {};
  }

  /// 1000 binary map messages of two short entries each.
  QByteArray mapStream(int count)
  {
    // This counter has no socket and is never run; it only serves to encode the message.
    MapCounter builder(nullptr, true);
    builder.setRemoteVersion(2, 14, 5, {});
    const QByteArray one = builder.buildMapBuffer("set", {{"path", "items/one/color"}, {"value", "0.25 0.5 0.75 1"}});
    QByteArray all;
    all.reserve(one.size() * count);
    for (int i = 0; i < count; ++i)
      all += one;
    return all;
  }

  void BM_MapMessagesLoopback(benchmark::State& state)
  {
    constexpr int COUNT = 1000;
    const QByteArray stream = mapStream(COUNT);
    const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
    Torvik::TCPServerSocket server;
    server.open("127.0.0.1", port, 4);
    Torvik::TCPSocket client;
    // Connecting before accept() works on one thread because the listening socket's backlog
    // completes the connection.
    client.open("127.0.0.1", port);
    server.isPendingConnection(5000000);
    auto counter = Wendrel::makeConnection<MapCounter>(server.accept(), true);
    counter->run();
    handshake(client);
    // maps is never reset, so the target accumulates: the first iteration waits for 1000, the
    // second for 2000.
    int64_t expected = 0;
    for (auto _ : state)
    {
      client.write(stream.constData(), stream.size());
      expected += COUNT;
      // The iteration ends when the last message is parsed, not when the write returns, so parsing
      // is part of the time.
      while (counter->maps.load() < expected)
        std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
    state.SetBytesProcessed(state.iterations() * stream.size());
    state.SetLabel("map messages");
  }
  BENCHMARK(BM_MapMessagesLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same bytes into socat, which copies them to /dev/null: the cost of
  // moving them over loopback without parsing.
  void BM_SocatSameBytes(benchmark::State& state)
  {
    constexpr int COUNT = 1000;
    const QByteArray stream = mapStream(COUNT);
    if (!QFile::exists("/usr/bin/socat"))
    {
      state.SkipWithError("/usr/bin/socat is missing");
      return;
    }
    // Without a fork option, socat's listener serves a single connection and exits, so each
    // iteration starts a new process on a newly chosen port.
    for (auto _ : state)
    {
      state.PauseTiming();
      const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
      QProcess socat;
      socat.start("/usr/bin/socat",
                  {"-u", QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port), "OPEN:/dev/null"});
      socat.waitForStarted();
      Torvik::TCPSocket client;
      // A started process may not be listening yet, so the connect is retried until it succeeds.
      while (client.open("127.0.0.1", port) != 0)
        Torvik::Sleep::sleepMs(1);
      state.ResumeTiming();
      client.write(stream.constData(), stream.size());
      // Closing gives socat its end of input, which makes it exit; the wait below relies on that.
      // Its exit is inside the timed part.
      client.close();
      socat.waitForFinished();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
    state.SetBytesProcessed(state.iterations() * stream.size());
    state.SetLabel("map message bytes through socat (connection set-up not timed)");
  }
  BENCHMARK(BM_SocatSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// Two trees kept in step over loopback; B is driven by its own thread.
  struct SyncPair
  {
    // Both trees are declared before the connections that refer to them, so they are destroyed
    // after them.
    Wendrel::RemoteNode a;
    Wendrel::RemoteNode b;
    Torvik::TCPServerSocket server;
    std::shared_ptr<Wendrel::SyncConnection> accepted;
    std::shared_ptr<Wendrel::SyncConnection> outgoing;
    std::atomic<bool> quit{false};
    std::thread driverB;
    // Guards b: the driver holds it during each update(), and other threads must take it before
    // touching that tree.
    std::mutex bMutex;

    SyncPair()
    {
      Wendrel::BundleControllerParams params;
      // b starts empty, so the attributes made in a have to be created there on arrival.
      params.createMissingAttributes = true;
      const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
      server.open("127.0.0.1", port, 4);
      outgoing = Wendrel::SyncConnection::create(a, params, nullptr, false);
      outgoing->connectToHost("127.0.0.1", port);
      server.isPendingConnection(5000000);
      accepted = Wendrel::SyncConnection::create(b, params, server.accept(), true);
      accepted->run();
      // The driver thread starts only after both ends report being connected.
      while (!accepted->isConnected() || !outgoing->isConnected())
        std::this_thread::yield();
      driverB = std::thread([this] {
        while (!quit)
        {
          {
            std::lock_guard lock(bMutex);
            accepted->update();
          }
          std::this_thread::yield();
        }
      });
    }
    ~SyncPair()
    {
      quit = true;
      // Joining first ensures that no update() is running on accepted when it is stopped.
      driverB.join();
      outgoing->stop();
      accepted->stop();
      outgoing->waitEnd(0);
      accepted->waitEnd(0);
    }
  };

  void BM_FloatChangesPerCycle(benchmark::State& state)
  {
    constexpr int COUNT = 10000;
    SyncPair pair;
    std::vector<Attrix::AttributeT<float>*> values;
    for (int i = 0; i < COUNT; ++i)
      values.push_back(new Attrix::AttributeT<float>(&pair.a, "v" + QByteArray::number(i), 0.0f));
    // Starts at -1 so that the arrival of the initial value 0 can be told apart from nothing
    // having arrived.
    std::atomic<float> lastSeen{-1.0f};
    std::atomic<int64_t> seenAt{0};
    {
      // The driver is already updating b, so the listener is registered under its lock.
      std::lock_guard lock(pair.bMutex);
      pair.b.onChangeImpl(Wendrel::RemoteNode::makeRegExp("v9999"), [&](Attrix::Attribute* attribute) {
        if (auto* f = dynamic_cast<Attrix::AttributeT<float>*>(attribute))
        {
          // The time is stored before the value: a thread that sees the new value in lastSeen then
          // also reads the time belonging to it.
          seenAt = Clock::now().time_since_epoch().count();
          lastSeen = f->value();
        }
      });
    }
    // The initial values first.
    pair.outgoing->update();
    // Waiting for the last attribute's initial value keeps this first exchange out of the
    // latencies, and the counter baselines are taken after it.
    while (lastSeen.load() != 0.0f)
      pair.outgoing->update();
    std::vector<double> latencies;
    const uint32_t txBefore = pair.outgoing->txBytes();
    const uint64_t bundlesBefore = pair.accepted->receivedBundles();
    float round = 0.0f;
    for (auto _ : state)
    {
      // Each round uses a new value, so every assignment is a real change and the awaited value
      // cannot be left over from an earlier round.
      round += 1.0f;
      for (auto* v : values)
        *v = round;
      // Latency starts after the 10,000 assignments and ends in b's listener for v9999, whereas
      // the benchmark's own time includes the assignments.
      const auto start = Clock::now();
      pair.outgoing->update();
      while (lastSeen.load() != round)
        std::this_thread::yield();
      latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::duration(seenAt.load()) - start.time_since_epoch()).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // Takes the sorted sample at the rounded-down index: with 11 samples, 0.5 gives index 5 and
    // 0.99 gives 9 (from 9.9).
    auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    const double cycles = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["latency_p50_ms"] = at(0.5);
    state.counters["latency_p99_ms"] = at(0.99);
    state.counters["bundles_per_cycle"] = double(pair.accepted->receivedBundles() - bundlesBefore) / cycles;
    state.counters["bytes_per_cycle"] = double(pair.outgoing->txBytes() - txBefore) / cycles;
    state.SetItemsProcessed(state.iterations() * COUNT);
  }
  BENCHMARK(BM_FloatChangesPerCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_PingRoundTrip(benchmark::State& state)
  {
    const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
    Torvik::TCPServerSocket server;
    server.open("127.0.0.1", port, 4);
    Torvik::TCPSocket client;
    client.open("127.0.0.1", port);
    // Turns off the coalescing of small writes, which could otherwise delay a 7-byte ping.
    client.setNoDelay(true);
    server.isPendingConnection(5000000);
    auto end = Wendrel::makeConnection<MapCounter>(server.accept(), true);
    end->run();
    handshake(client);
    char reply[16];
    for (auto _ : state)
    {
      client.write("ping 1\n", 7);
      // "pong 1" and its newline are 7 bytes, so each iteration consumes exactly one reply and the
      // next starts on a fresh one.
      client.read(reply, 7, true);
    }
    state.SetLabel("ping 1 -> pong 1");
  }
  BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
