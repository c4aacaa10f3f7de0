// Network bridge and TUIO costs: commit-to-grabSample latency over loopback
// beside a raw TCP ping-pong of the same message size, TUIO frame build time,
// and tracker datagrams per second beside oscdump decoding the same stream.
#include <Gestra/touch/NetBridgeClient.hpp>
#include <Gestra/touch/NetBridgeServer.hpp>
#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SampleProvider.hpp>
#include <Gestra/touch/TUIOTracker.hpp>
#include <Gestra/touch/TUIOWriter.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/net/UDPSocket.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <benchmark/benchmark.h>

#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace
{
  using BridgeClock = std::chrono::steady_clock;

  /// A hand-committed sample history (the screen's read side without its pipeline).
  class BenchProvider : public Gestra::SampleProvider
  {
  public:
    // Destroys the samples still held. commit() has already destroyed those it dropped from the
    // front, so none is destroyed twice.
    ~BenchProvider() override
    {
      for (auto& s : m_samples)
        s.destroy();
    }
    // Stores the data under the next number, starting at 0, and then wakes waiting readers. The
    // two mutexes are taken one after the other, never together, so they cannot deadlock here.
    void commit(Gestra::SampleData&& data)
    {
      {
        Torvik::Guard guard(m_mutex);
        auto* stored = new Gestra::SampleData(std::move(data));
        stored->index = m_latest + 1;
        m_samples.push_back(Gestra::Sample(stored));
        // Keeps the newest 256 samples. Dropping only from the front keeps the numbers in the
        // queue consecutive, which sample() relies on to find a slot.
        if (m_samples.size() > 256)
        {
          m_samples.front().destroy();
          m_samples.pop_front();
        }
        // Raised only after the sample is in the queue, because readers look at this number
        // without holding m_mutex.
        m_latest = stored->index;
      }
      // Taking the wait mutex before waking closes a gap: a waiter that has just seen the old
      // number holds this mutex until it sleeps, so the wake cannot come in between and be missed.
      Torvik::Guard guard(m_waitMutex);
      m_condition.wakeAll();
    }
    int64_t pendingSampleNumber() const override { return m_latest; }
    bool waitForSample(int64_t number, uint32_t timeoutMs) override
    {
      Torvik::Guard guard(m_waitMutex);
      // Loops because a wake may be spurious or for a lower number. Without the sample the loop
      // ends only at timeoutMs zero, so wait2 has to count it down.
      while (m_latest < number && timeoutMs > 0)
        m_condition.wait2(m_waitMutex, timeoutMs);
      return m_latest >= number;
    }
    int64_t latestSampleNumber() const override { return m_latest; }
    // Takes no lock itself, so the caller must hold mutex() while other threads commit.
    Gestra::Sample sample(int64_t number) override
    {
      // With 256 samples held and 299 the latest, first is 44 and sits in slot 0. Numbers outside
      // the held range give an empty Sample.
      const int64_t first = m_latest - int64_t(m_samples.size()) + 1;
      return number < first || number > m_latest ? Gestra::Sample() : m_samples[size_t(number - first)];
    }
    Torvik::Mutex& mutex() override { return m_mutex; }
    float framesPerSecond() const override { return 60; }
    Geomi::RectT<float> trackingArea() const override { return {0, 0, 1920, 1080}; }

  private:
    // m_mutex guards the sample queue; m_waitMutex only pairs with the condition.
    Torvik::Mutex m_mutex, m_waitMutex;
    Torvik::Condition m_condition;
    std::deque<Gestra::Sample> m_samples;
    // -1 means nothing has been committed, which also makes the first sample number 0.
    std::atomic<int64_t> m_latest{-1};
  };

  // Puts the fingers one unit apart in x and y and shifts them in x with k, repeating every 100
  // samples: finger 3 at k = 205 is at (8, 503).
  Gestra::SampleData benchSample(int fingers, int k)
  {
    Gestra::SampleData sample;
    sample.dt = 0.01f;
    for (int f = 0; f < fingers; ++f)
    {
      Gestra::FingerData finger;
      finger.id = f;
      finger.handId = -1;
      finger.location = {float(f + k % 100), float(500 + f)};
      finger.motion = {1, 0};
      sample.fingers.push_back(finger);
    }
    return sample;
  }

  // Sorts the caller's list in place and reads two ranks from it: for 500 values these are entries
  // 250 and 495. An empty list has no such entries, so it adds no counters.
  void benchPercentiles(benchmark::State& state, std::vector<int64_t>& ns)
  {
    if (ns.empty())
      return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_us"] = double(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(ns[ns.size() * 99 / 100]) / 1000.0;
  }

  /// Commit of a sample of range(0) fingers to its arrival in grabSample, 500 samples.
  void BM_NetBridgeCommitToGrab(benchmark::State& state)
  {
    // A static switch that is not set back here, so it stays off for benchmarks that run later in
    // the same process.
    Torvik::WatchDog::setEnabled(false);
    const int fingers = int(state.range(0));
    std::vector<int64_t> ns;
    for (auto _ : state)
    {
      // Declared before the server, which gets a pointer to it, so it is destroyed after the
      // server.
      BenchProvider provider;
      const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
      Gestra::NetBridgeServer server(QStringLiteral("127.0.0.1"), port, 2000);
      server.setAutoStandbyEnabled(false);
      server.start(&provider);
      // The client is set up only once the port accepts connections.
      while (!server.isListening())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Torvik::ChunkT<Torvik::Variant> config;
      config.set(QStringLiteral("server"), Torvik::Variant("127.0.0.1"));
      config.set(QStringLiteral("port"), Torvik::Variant(port));
      Gestra::NetBridgeClient client;
      client.init(config);
      int64_t last = -1;
      // Until samples flow: the handshake and the request come first.
      while (last < 0)
      {
        // Commits afresh on each try, so there is a new sample to send once the connection is
        // ready. The budget is also set anew for each try.
        provider.commit(benchSample(fingers, 0));
        Gestra::SampleData out;
        unsigned budget = 20;
        client.grabSample(last, out, budget, false);
      }
      for (int k = 0; k < 500; ++k)
      {
        // The clock starts before the sample is built, so its construction and the commit are part
        // of the measured latency.
        const auto start = BridgeClock::now();
        provider.commit(benchSample(fingers, k));
        const int64_t before = last;
        // A grab can come back without a sample and leave last unchanged; only a changed number
        // ends the measurement.
        while (last == before)
        {
          Gestra::SampleData out;
          unsigned budget = 1000;
          client.grabSample(last, out, budget, false);
        }
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(BridgeClock::now() - start).count());
      }
      client.stop();
    }
    benchPercentiles(state, ns);
  }
  // One iteration is enough because the body takes 500 measurements itself. Read the percentile
  // counters: the reported time also covers the connection setup.
  BENCHMARK(BM_NetBridgeCommitToGrab)->Arg(10)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

  /// Half the round trip of a message as large as one sample message of
  /// range(0) fingers between two threads over loopback TCP, 500 times.
  void BM_RawTcpPingPong(benchmark::State& state)
  {
    // Built once outside the loop and sent again each round, so serialization is not part of the
    // measured time.
    Torvik::BinaryData message;
    message.writeInt32(0x71);
    benchSample(int(state.range(0)), 0).write(&message, 3);
    std::vector<int64_t> ns;
    for (auto _ : state)
    {
      Torvik::TCPServerSocket listener;
      const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
      listener.open("127.0.0.1", port, 1);
      Torvik::TCPSocket client;
      // Set on both ends, since otherwise small writes may be held back until earlier data is
      // acknowledged, and that delay would swamp the latency.
      client.setNoDelay(true);
      client.open("127.0.0.1", port);
      // The client can connect before accept() is called because the system completes the
      // connection in the listener's queue. The accepted socket is owned here.
      std::unique_ptr<Torvik::TCPSocket> served(listener.accept());
      served->setNoDelay(true);
      // Sends each message straight back and ends after 500 rounds or at the first failed read.
      std::thread echo([&] {
        Torvik::BinaryData in;
        for (int k = 0; k < 500 && in.read(*served, -1); ++k)
        {
          // Moves the position to the end of the received data so that the whole message is
          // written back.
          in.setPos(int(in.total()));
          in.write(*served);
        }
      });
      Torvik::BinaryData back;
      for (int k = 0; k < 500; ++k)
      {
        const auto start = BridgeClock::now();
        message.write(client);
        back.read(client, -1);
        // Half the round trip stands for one way; it includes half of the echo thread's read and
        // write work.
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(BridgeClock::now() - start).count() / 2);
      }
      // The thread uses the served socket by reference, so it must end before that socket goes out
      // of scope.
      echo.join();
    }
    state.counters["bytes"] = double(message.pos());
    benchPercentiles(state, ns);
  }
  BENCHMARK(BM_RawTcpPingPong)->Arg(10)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

  /// Building one TUIO frame (fingers and objects, 1500-byte packets) of range(0) fingers.
  void BM_TuioFrameBuild(benchmark::State& state)
  {
    BenchProvider provider;
    // The commits get the numbers 0 to 2, and the frame call below is given 2, the newest of them.
    for (int k = 0; k < 3; ++k)
      provider.commit(benchSample(int(state.range(0)), k));
    Gestra::TUIOWriter writer(&provider, "127.0.0.1", 9, "", nullptr, 1500);
    int packets = 0;
    // Times only the frame building, repeated on the same sample; the counter keeps the packet
    // count of the last frame.
    for (auto _ : state)
      packets = writer.createFrameForTest(2);
    state.counters["packets"] = packets;
  }
  BENCHMARK(BM_TuioFrameBuild)->Arg(10)->Arg(300);

  /// The bundles of the stream: 2Dcur ALIVE, one SET and FSEQ, numbered from 1.
  std::vector<std::vector<char>> benchTuioStream(int count)
  {
    std::vector<std::vector<char>> out;
    for (int k = 1; k <= count; ++k)
    {
      // The packet stream writes straight into this buffer, so 512 bytes must hold a whole bundle.
      // The buffer is cut to the used size afterwards, before it is moved away.
      std::vector<char> buffer(512);
      osc::OutboundPacketStream s(buffer.data(), buffer.size());
      // A time tag of 1 means "at once" in OSC. The x position carries the datagram number modulo
      // 1000, so k = 1234 sends 0.234, and the tracker benchmark reads its progress from it.
      s << osc::BeginBundle(1) << osc::BeginMessage("/tuio/2Dcur") << "alive" << osc::int32(1) << osc::EndMessage
        << osc::BeginMessage("/tuio/2Dcur") << "set" << osc::int32(1) << float(k % 1000) / 1000.0f << 0.5f << 0.0f
        << 0.0f << 0.0f << osc::EndMessage << osc::BeginMessage("/tuio/2Dcur") << "fseq" << osc::int32(k)
        << osc::EndMessage << osc::EndBundle;
      buffer.resize(s.Size());
      out.push_back(std::move(buffer));
    }
    return out;
  }

  /// Sends the stream in bursts of 50 datagrams, each burst after the
  /// receiver has taken the one before (so nothing is lost in the socket
  /// buffer); `taken` reports how many datagrams the receiver has handled.
  double benchSendPaced(int port, const std::vector<std::vector<char>>& stream, const std::function<int()>& taken)
  {
    Torvik::UDPSocket socket;
    socket.openClient("127.0.0.1", port);
    const auto start = BridgeClock::now();
    for (size_t k = 0; k < stream.size(); ++k)
    {
      socket.writeDatagram(stream[k].data(), int(stream[k].size()));
      // After datagram 49 it waits for a count of 50. The wait ends only when taken() reaches the
      // number sent, so the callback has to count up to the newest datagram, not just report
      // activity.
      if (k % 50 == 49)
        while (taken() < int(k) + 1)
          std::this_thread::yield();
    }
    // Covers a last burst of fewer than 50 and keeps the receiver's work on it inside the measured
    // time.
    while (taken() < int(stream.size()))
      std::this_thread::yield();
    return std::chrono::duration<double>(BridgeClock::now() - start).count();
  }

  /// Datagrams per second that the tracker handles (the last SET's position
  /// tells how far it got).
  void BM_TuioTrackerDatagrams(benchmark::State& state)
  {
    const auto stream = benchTuioStream(5000);
    for (auto _ : state)
    {
      const int port = Torvik::UDPSocket::randomOpenUDPPort();
      Torvik::ChunkT<Torvik::Variant> config;
      config.set(QStringLiteral("host"), Torvik::Variant("127.0.0.1"));
      config.set(QStringLiteral("port"), Torvik::Variant(port));
      // Scales x by 1000, so the sent 0.234 comes back as location.x of about 234, the datagram
      // number modulo 1000.
      config.set(QStringLiteral("input-resolution"), Torvik::Variant("1000 1"));
      Gestra::TUIOTracker tracker;
      tracker.init(config, nullptr);
      while (!tracker.isListening())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Highest datagram number known to be handled; it lives outside the callback because each
      // call sees only the remainder.
      int seen = 0;
      const double seconds = benchSendPaced(port, stream, [&] {
        Gestra::SampleData sample;
        tracker.createSample(sample);
        if (!sample.fingers.empty())
        {
          // Position k % 1000 of datagram k: count the wraps.
          const int at = int(std::lround(sample.fingers[0].location.x));
          // Moves to the next number with the same remainder: from 990, a position of 10 gives
          // 1010. This is unambiguous because at most 50 datagrams are ever outstanding, far fewer
          // than 1000.
          while (seen % 1000 != at % 1000)
            ++seen;
        }
        return seen;
      });
      state.counters["datagrams_per_s"] = double(stream.size()) / seconds;
    }
  }
  BENCHMARK(BM_TuioTrackerDatagrams)->Iterations(1)->Unit(benchmark::kMillisecond);

  /// The same stream decoded by liblo's oscdump, counted by its FSEQ lines.
  void BM_OscdumpDatagrams(benchmark::State& state)
  {
    const QString oscdump = QStandardPaths::findExecutable(QStringLiteral("oscdump"));
    if (oscdump.isEmpty())
    {
      // The error only marks the run, so the return is needed to keep the loop from starting.
      state.SkipWithError("oscdump (liblo-tools) is not installed");
      return;
    }
    const auto stream = benchTuioStream(5000);
    for (auto _ : state)
    {
      const int port = Torvik::UDPSocket::randomOpenUDPPort();
      QProcess dump;
      // The -L option makes oscdump flush every line even into a pipe; otherwise its output would
      // arrive in blocks and delay the count.
      dump.start(oscdump, {"-L", QString::number(port)});
      dump.waitForStarted();
      // oscdump is ready once a probe datagram shows in its output.
      {
        Torvik::UDPSocket probe;
        probe.openClient("127.0.0.1", port);
        const auto& first = stream.front();
        // Datagrams sent before oscdump has bound its port are lost, so the probe is repeated
        // until a line comes back.
        while (!dump.canReadLine())
        {
          probe.writeDatagram(first.data(), int(first.size()));
          dump.waitForReadyRead(20);
        }
        // Drops the probe output read so far, so that its FSEQ lines are not counted as part of
        // the stream.
        dump.readAll();
      }
      int fseqs = 0;
      const double seconds = benchSendPaced(port, stream, [&] {
        // No event loop runs here, so this call is what fetches new output from the process; a
        // timeout of 0 keeps it from blocking.
        dump.waitForReadyRead(0);
        // Takes complete lines only and leaves a partial one for the next call. Each bundle prints
        // three messages but just one FSEQ, so the count equals the datagrams decoded.
        while (dump.canReadLine())
          if (dump.readLine().contains("\"fseq\""))
            ++fseqs;
        return fseqs;
      });
      state.counters["datagrams_per_s"] = double(stream.size()) / seconds;
      dump.terminate();
      // Waits for the exit so that the QProcess object is not destroyed while its process still
      // runs.
      dump.waitForFinished();
    }
  }
  BENCHMARK(BM_OscdumpDatagrams)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
