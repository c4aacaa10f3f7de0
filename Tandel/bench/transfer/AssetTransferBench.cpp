// AssetTransferBench.cpp - one asset upload over a loopback TCP connection
// to an engine server on PostgreSQL (1 GiB by default;
// ZORV_BENCH_UPLOAD_MB sets the size), from the first chunk until the store
// has verified the file, beside a plain `socat` copy of the same file over
// loopback into a file, a loopback copy into a file synced at the end and
// `dd conv=fsync`, all in the same run; and, during the upload, the stream-2 round trip of
// a second client (a download request for an unknown asset, answered on
// stream 2).
//
// The server runs on this program's main thread, the uploading client and
// the probing client each on a thread of their own (the tests' raw engine
// client, which writes the wire forms itself).
#include "support/AssetStoreTestSupport.hpp"
#include "support/AssetTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Brisko/TransportManagerQIODevice.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <TestSupport/B3sum.hpp>
#include <TestSupport/FreePort.hpp>
#include <Torvik/formats/Blake3.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Tandel;

namespace
{
  constexpr uint32_t SetType = 800;
  constexpr uint32_t SetResponseType = 801;
  constexpr uint32_t DownloadType = 802;
  constexpr uint32_t DownloadResponseType = 803;
  constexpr uint32_t ChunkType = 804;
  constexpr uint32_t ActiveType = 220;
  constexpr uint32_t Wire = 1;
  constexpr int MiB = 1 << 20;

  using Clock = std::chrono::steady_clock;

  /// Runs the main thread's event loop as the server program does (blocking
  /// in the dispatcher while nothing is due) until `done` holds, checking it
  /// every `periodMs`; false after `timeout`. The tests' wait polls with
  /// short sleeps between passes, which would set the server's pace here.
  bool runServerUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, int periodMs = 10)
  {
    if (done())
      return true;
    QEventLoop loop;
    bool reached = false;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
      if (done())
      {
        reached = true;
        loop.quit();
      }
    });
    check.start(periodMs);
    QTimer::singleShot(int(timeout.count()), &loop, [&] { loop.quit(); });
    loop.exec();
    return reached || done();
  }

  void putU64(RawEngine::Encoder& e, uint64_t value) { e.u32(uint32_t(value)).u32(uint32_t(value >> 32)); }

  QByteArray assetSet(uint32_t request, uint32_t attribute, const QByteArray& privateHash, uint64_t size)
  {
    RawEngine::Encoder e;
    e.u32(ActiveType).u32(Wire);
    e.u32(SetType).u32(request).u32(attribute).bytes("big.bin").bytes(privateHash);
    putU64(e, size);
    return e.data();
  }

  QByteArray download(uint32_t request, const QByteArray& publicHash)
  {
    RawEngine::Encoder e;
    e.u32(DownloadType).u32(request).bytes(publicHash);
    putU64(e, 0);
    e.u32(0);
    return e.data();
  }

  QByteArray chunk(const QByteArray& publicHash, uint64_t offset, const QByteArray& data)
  {
    RawEngine::Encoder e;
    e.u32(ChunkType).bytes(publicHash);
    putU64(e, offset);
    e.bytes(data);
    return e.data();
  }

  using TestSupport::b3sumDigest;
  using TestSupport::b3sumDigestOf;

  /// Deterministic content of `size` bytes.
  bool writeContent(const QString& path, qint64 size)
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return false;
    QByteArray block(MiB, Qt::Uninitialized);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (qint64 done = 0; done < size;)
    {
      auto* words = reinterpret_cast<uint64_t*>(block.data());
      for (int i = 0; i < MiB / 8; ++i)
      {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
      }
      const qint64 n = std::min<qint64>(size - done, MiB);
      if (file.write(block.constData(), n) != n)
        return false;
      done += n;
    }
    return true;
  }

  qint64 uploadBytes()
  {
    const int mb = qEnvironmentVariableIntValue("ZORV_BENCH_UPLOAD_MB");
    return qint64(mb > 0 ? mb : 1024) * MiB;
  }

  double percentile(std::vector<double> values, double p)
  {
    if (values.empty())
      return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
  }

  using TestSupport::freePort;

  /// CPU seconds (user and system) of this process's threads by group: the
  /// main thread, the background pool (writers and hashing), the transport's
  /// I/O threads and the benchmark's probing client (the sending client's
  /// thread counts its own).
  std::map<std::string, double> threadCpuSeconds()
  {
    std::map<std::string, double> groups;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const QString self = QString::number(::getpid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      const QByteArray text = stat.readAll();
      const qsizetype open = text.indexOf('(');
      const qsizetype close = text.lastIndexOf(')');
      if (open < 0 || close < open)
        continue;
      const QByteArray comm = text.mid(open + 1, close - open - 1);
      const QList<QByteArray> fields = text.mid(close + 2).split(' ');
      if (fields.size() < 13)
        continue;
      const double seconds = (fields[11].toDouble() + fields[12].toDouble()) / tick;
      std::string group = "other";
      if (tid == self)
        group = "main";
      else if (comm.startsWith("BGThread"))
        group = "pool";
      else if (comm.startsWith("TandelIO"))
        group = "io";
      else if (comm.startsWith("bench-"))
        group = "prober";
      groups[group] += seconds;
    }
    return groups;
  }
} // namespace

// The engine upload: chunks of 1 MiB over one connection, timed from the
// first chunk until the store reports the asset verified (its hash checked
// and its row written); the probe's stream-2 round trips meanwhile.
static void BM_AssetUploadLoopback(benchmark::State& state)
{
  const qint64 size = uploadBytes();
  // Argument 0: the writer hashes each chunk after writing it, on its own
  // thread (the former way); 1: the chunks are hashed beside the writing.
  AssetWriterAsync::setHashBesideWriting(state.range(0) != 0);
  for (auto _ : state)
  {
    TandelTest::ServerFixture fixture{TandelTest::ServerStorage::Postgres};
    AssetTest::useAssetTypes(fixture);
    if (!fixture.start() || !fixture.waitUntil([&] { return fixture.tandel().isReady(); }))
    {
      state.SkipWithError("the server did not start");
      return;
    }
    const QString path = fixture.dir.filePath(QStringLiteral("big.bin"));
    if (!writeContent(path, size))
    {
      state.SkipWithError("could not write the content");
      return;
    }
    const QByteArray privateHash = b3sumDigest(path);
    const QByteArray publicHash = b3sumDigestOf(privateHash);
    auto document = AssetTest::storeDocument(fixture, "bench-doc");

    std::atomic<bool> answered{false};
    // The answer to 800 ends its bundle (introductions of the asset node
    // may come before it): five words.
    RawEngine::Client* uploader =
      fixture.addTcpClient({{2, [&](const QByteArray& bundle) {
                               if (bundle.size() >= 20 && RawEngine::Decoder(bundle.right(20)).u32() == SetResponseType)
                                 answered = true;
                             }}});
    std::mutex probeLock;
    std::vector<double> latenciesMs;
    std::atomic<uint32_t> answeredRequest{0};
    RawEngine::Client* probe = fixture.addTcpClient({{2, [&](const QByteArray& bundle) {
                                                        RawEngine::Decoder d(bundle);
                                                        if (d.u32() == DownloadResponseType)
                                                          answeredRequest = d.u32();
                                                      }}});
    if (!uploader || !probe)
    {
      state.SkipWithError("the clients did not connect");
      return;
    }
    // The document opened for the uploader as a subscription would, with
    // the server's ids bound as the client's own.
    auto connection = RawEngine::Client::connectionOf(fixture.tandel(), uploader->connectionId());
    auto sync = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
      connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
    connection->documents().add(Wire, document->documentId(), document);
    auto documentConnection = sync->addDocumentConnection(Wire, false);
    document->sendDocumentToNewSubscriber(documentConnection.get());
    AttributeIdTable& attributes = documentConnection->attributeIds();
    for (const auto& holder : QList(attributes.byId.values()))
    {
      if (holder->readId == 0 && holder->writeId != 0 && !attributes.byReadId.contains(holder->writeId))
        attributes.addItemByReadId(holder->writeId, holder->item->id(), holder->item);
    }
    const uint32_t picture = documentConnection->attributeWriteId(*AssetTest::pictureOf(*document));
    uploader->send(2, assetSet(1, picture, privateHash, uint64_t(size)));
    if (!fixture.waitUntil([&] {
          uploader->quietFor(1);
          return answered.load();
        }))
    {
      state.SkipWithError("the upload was not accepted");
      return;
    }
    // The probe's round trip with the server idle, for comparison.
    std::vector<double> idleMs;
    for (uint32_t request = 1; request <= 30; ++request)
    {
      const auto t0 = Clock::now();
      probe->send(2, download(request, QByteArray(32, '\x5a')));
      if (!fixture.waitUntil([&] {
            probe->quietFor(0);
            probe->waitFor(0xffffffffu, 0);
            return answeredRequest.load() == request;
          }))
        break;
      idleMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // From here the clients belong to their threads; the main thread only
    // runs the server's events (and no longer reads the clients' sockets).
    RawEngine::Client::setEventPump([] {});
    uploader->setWatched(false);
    probe->setWatched(false);
    std::atomic<bool> sent{false};
    std::atomic<bool> failed{false};
    const auto cpuBefore = threadCpuSeconds();
    const auto start = Clock::now();
    // The sender may end before the upload is stored: it notes its own CPU
    // time as it ends.
    std::atomic<double> senderCpu{0.0};
    std::thread sender([&] {
      ::pthread_setname_np(::pthread_self(), "bench-sender");
      struct NoteCpu
      {
        std::atomic<double>& out;
        ~NoteCpu()
        {
          timespec cpu{};
          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
          out = double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9;
        }
      } noteCpu{senderCpu};
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
      {
        failed = true;
        return;
      }
      for (qint64 at = 0; at < size;)
      {
        const QByteArray data = file.read(std::min<qint64>(MiB, size - at));
        if (data.isEmpty() || !uploader->sendFragmented(9, chunk(publicHash, uint64_t(at), data)))
        {
          failed = true;
          return;
        }
        at += data.size();
        // Pings and acknowledgements are answered.
        if ((at / MiB) % 16 == 0)
          uploader->waitFor(0xffffffffu, 0);
      }
      sent = true;
    });
    std::atomic<bool> done{false};
    std::thread prober([&] {
      ::pthread_setname_np(::pthread_self(), "bench-prober");
      const QByteArray unknown(32, '\x5a');
      for (uint32_t request = 100; !done.load(); ++request)
      {
        const auto t0 = Clock::now();
        probe->send(2, download(request, unknown));
        while (answeredRequest.load() != request && !done.load())
          probe->waitFor(0xffffffffu, 5);
        if (answeredRequest.load() == request)
        {
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard<std::mutex> guard(probeLock);
          latenciesMs.push_back(ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto store = fixture.tandel().assetStorage();
    // Where the bytes wait meanwhile: whether the server's transport has
    // stopped reading (its receivers are behind), and how much the
    // connection's queue and the writer hold, sampled on the main thread.
    const auto transport = std::dynamic_pointer_cast<Brisko::TransportManagerQIODevice>(connection->transport());
    uint64_t samples = 0;
    uint64_t pausedSamples = 0;
    double heldSum = 0;
    double writerLagSum = 0;
    const bool verified = runServerUntil(
      [&] {
        if (failed.load())
          return true;
        if (transport)
        {
          ++samples;
          pausedSamples += transport->isReadingPaused() ? 1 : 0;
          heldSum += double(transport->receiverHeldBytes() + transport->deliveryBacklogBytes());
        }
        if (const auto item = store->item(publicHash); item && transport)
          writerLagSum += double(transport->getTansportStatistics().bytesReceived) - double(item->receivedSize);
        const auto item = store->item(publicHash);
        return item && item->verified && item->writer.expired();
      },
      std::chrono::seconds(1200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Before the client threads end, so that theirs are counted.
    const auto cpuAfter = threadCpuSeconds();
    done = true;
    sender.join();
    prober.join();
    const double senderSeconds = senderCpu.load();
    uploader->setWatched(true);
    probe->setWatched(true);
    RawEngine::Client::setEventPump([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    if (!verified || failed.load() || !sent.load())
    {
      state.SkipWithError("the upload did not complete");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = double(size) / 1e6 / seconds;
    // Where the time goes: each group's CPU share of the upload's wall time
    // (1 is one thread busy throughout).
    for (const auto& [group, after] : cpuAfter)
    {
      const auto before = cpuBefore.find(group);
      const double used = after - (before == cpuBefore.end() ? 0.0 : before->second);
      state.counters["cpu_" + group] = used / seconds;
    }
    state.counters["cpu_sender"] = senderSeconds / seconds;
    std::lock_guard<std::mutex> guard(probeLock);
    state.counters["stream2_rtt_p50_ms"] = percentile(latenciesMs, 0.5);
    state.counters["stream2_rtt_p99_ms"] = percentile(latenciesMs, 0.99);
    state.counters["stream2_rtt_max_ms"] = percentile(latenciesMs, 1.0);
    state.counters["stream2_probes"] = double(latenciesMs.size());
    state.counters["stream2_rtt_idle_p50_ms"] = percentile(idleMs, 0.5);
    if (samples > 0)
    {
      state.counters["reading_paused_share"] = double(pausedSamples) / double(samples);
      state.counters["queued_MiB_mean"] = heldSum / double(samples) / MiB;
      state.counters["unwritten_MiB_mean"] = writerLagSum / double(samples) / MiB;
    }
    fixture.dropClients();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_AssetUploadLoopback)
  ->ArgName("hash_beside")
  ->Arg(0)
  ->Arg(1)
  ->Unit(benchmark::kSecond)
  ->UseManualTime()
  ->Iterations(1);

// The same bytes through `socat` over loopback into a file (not synced):
// the carrier's and the file system's own pace.
static void BM_SocatCopyLoopback(benchmark::State& state)
{
  const qint64 size = uploadBytes();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.bin"));
  const QString out = dir.filePath(QStringLiteral("copy.bin"));
  if (!writeContent(path, size))
  {
    state.SkipWithError("could not write the content");
    return;
  }
  for (auto _ : state)
  {
    const uint16_t port = freePort();
    QProcess listener;
    listener.start(QStringLiteral("/usr/bin/socat"),
                   {QStringLiteral("-u"), QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                    QStringLiteral("CREATE:%1").arg(out)});
    if (!listener.waitForStarted(5000))
    {
      state.SkipWithError("socat did not start");
      return;
    }
    // The listener is up once a connection attempt would succeed; the copy
    // retries its connect until then.
    const auto start = Clock::now();
    QProcess sender;
    sender.start(QStringLiteral("/usr/bin/socat"),
                 {QStringLiteral("-u"), QStringLiteral("OPEN:%1").arg(path),
                  QStringLiteral("TCP:127.0.0.1:%1,retry=100,interval=0.01").arg(port)});
    const bool ok = sender.waitForFinished(600000) && listener.waitForFinished(600000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok || QFileInfo(out).size() != size)
    {
      state.SkipWithError("the copy did not complete");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = double(size) / 1e6 / seconds;
    QFile::remove(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_SocatCopyLoopback)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// The same bytes with `dd conv=fsync` from file to file: the disk's pace
// for writing and syncing them, with no network and no hashing.
static void BM_DdFsync(benchmark::State& state)
{
  const qint64 size = uploadBytes();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.bin"));
  const QString out = dir.filePath(QStringLiteral("copy.bin"));
  if (!writeContent(path, size))
  {
    state.SkipWithError("could not write the content");
    return;
  }
  for (auto _ : state)
  {
    const auto start = Clock::now();
    QProcess dd;
    dd.start(QStringLiteral("/usr/bin/dd"),
             {QStringLiteral("if=%1").arg(path), QStringLiteral("of=%1").arg(out), QStringLiteral("bs=1M"),
              QStringLiteral("conv=fsync"), QStringLiteral("status=none")});
    const bool ok = dd.waitForFinished(600000) && dd.exitCode() == 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok || QFileInfo(out).size() != size)
    {
      state.SkipWithError("dd did not complete");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = double(size) / 1e6 / seconds;
    QFile::remove(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_DdFsync)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// The same bytes over a loopback TCP connection into a file that is synced
// at the end (1 MiB reads and writes, one sending and one receiving thread):
// what an upload costs without the protocol, the store and the hash.
static void BM_LoopbackCopyFsync(benchmark::State& state)
{
  const qint64 size = uploadBytes();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.bin"));
  const QString out = dir.filePath(QStringLiteral("copy.bin"));
  if (!writeContent(path, size))
  {
    state.SkipWithError("could not write the content");
    return;
  }
  for (auto _ : state)
  {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
      state.SkipWithError("could not listen");
      return;
    }
    std::atomic<qint64> written{-1};
    const auto start = Clock::now();
    std::thread receiver([&] {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int file = ::open(QFile::encodeName(out).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::vector<char> buffer(MiB);
      qint64 total = 0;
      bool ok = connection >= 0 && file >= 0;
      while (ok)
      {
        const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (n <= 0)
          break;
        for (ssize_t done = 0; done < n && ok;)
        {
          const ssize_t w = ::write(file, buffer.data() + done, size_t(n - done));
          ok = w > 0;
          done += w > 0 ? w : 0;
        }
        total += n;
      }
      ok = ok && ::fsync(file) == 0;
      if (file >= 0)
        ::close(file);
      if (connection >= 0)
        ::close(connection);
      written = ok ? total : -1;
    });
    std::thread sender([&] {
      const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
      std::vector<char> buffer(MiB);
      if (connection >= 0 && file >= 0 &&
          ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      {
        for (;;)
        {
          const ssize_t n = ::read(file, buffer.data(), buffer.size());
          if (n <= 0)
            break;
          ssize_t done = 0;
          while (done < n)
          {
            const ssize_t s = ::send(connection, buffer.data() + done, size_t(n - done), MSG_NOSIGNAL);
            if (s <= 0)
              break;
            done += s;
          }
          if (done < n)
            break;
        }
      }
      if (file >= 0)
        ::close(file);
      if (connection >= 0)
        ::close(connection);
    });
    sender.join();
    receiver.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(listener);
    if (written.load() != size)
    {
      state.SkipWithError("the copy did not complete");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = double(size) / 1e6 / seconds;
    QFile::remove(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_LoopbackCopyFsync)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

namespace
{
  /// The `i`-th MiB of the writer benchmarks' content.
  QByteArray writerBlock(int i)
  {
    QByteArray block(MiB, Qt::Uninitialized);
    uint64_t state = 0x9e3779b97f4a7c15ull ^ uint64_t(i);
    auto* words = reinterpret_cast<uint64_t*>(block.data());
    for (int w = 0; w < MiB / 8; ++w)
    {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      words[w] = state;
    }
    return block;
  }
} // namespace

// The store's network writer alone, without the connection: the blocks are
// handed to an asset writer as the asset stream's handler does (at most
// 64 MiB queued ahead of the disk), timed until the file is synced, hashed
// and accepted. Argument as for the upload.
static void BM_AssetWriterOnly(benchmark::State& state)
{
  const int blocks = int(uploadBytes() / MiB);
  AssetWriterAsync::setHashBesideWriting(state.range(0) != 0);
  Torvik::Blake3 whole;
  for (int i = 0; i < blocks; ++i)
    whole.update(writerBlock(i));
  const QByteArray privateHash = whole.finalize();
  const QByteArray publicHash = AssetStorage::publicHash(privateHash);
  for (auto _ : state)
  {
    TandelTest::AssetStoreFixture store;
    store.store->createOrFindItem(privateHash, publicHash, uint64_t(blocks) * MiB, QStringLiteral("w.bin"));
    std::vector<QByteArray> prepared;
    for (int i = 0; i < blocks; ++i)
      prepared.push_back(writerBlock(i));
    const auto cpuBefore = threadCpuSeconds();
    const auto start = Clock::now();
    auto writer = store.store->createAssetWriterAsync(publicHash, 0, 1);
    const auto item = writer->item();
    for (int i = 0; i < blocks; ++i)
    {
      while (writer->queuedOffset() - item->receivedSize > uint64_t(64) * MiB)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      writer->addChunk(std::exchange(prepared[size_t(i)], QByteArray()));
    }
    auto future = writer->future();
    writer.reset();
    try
    {
      TandelTest::await(std::move(future));
    }
    catch (const std::exception& error)
    {
      state.SkipWithError(error.what());
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto cpuAfter = threadCpuSeconds();
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = double(blocks) * MiB / 1e6 / seconds;
    for (const auto& [group, after] : cpuAfter)
    {
      const auto before = cpuBefore.find(group);
      state.counters["cpu_" + group] = (after - (before == cpuBefore.end() ? 0.0 : before->second)) / seconds;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * blocks * MiB);
}
BENCHMARK(BM_AssetWriterOnly)
  ->ArgName("hash_beside")
  ->Arg(0)
  ->Arg(1)
  ->Unit(benchmark::kSecond)
  ->UseManualTime()
  ->Iterations(1);

// The same blocks written by one thread into a file synced at the end.
static void BM_PlainWriteFsync(benchmark::State& state)
{
  const int blocks = int(uploadBytes() / MiB);
  for (auto _ : state)
  {
    QTemporaryDir dir;
    std::vector<QByteArray> prepared;
    for (int i = 0; i < blocks; ++i)
      prepared.push_back(writerBlock(i));
    const QString out = dir.filePath(QStringLiteral("plain.bin"));
    const auto start = Clock::now();
    const int file = ::open(QFile::encodeName(out).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = file >= 0;
    for (int i = 0; i < blocks && ok; ++i)
    {
      const QByteArray& block = prepared[size_t(i)];
      ok = ::write(file, block.constData(), size_t(block.size())) == ssize_t(block.size());
    }
    ok = ok && ::fsync(file) == 0;
    if (file >= 0)
      ::close(file);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok)
    {
      state.SkipWithError("the write failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = double(blocks) * MiB / 1e6 / seconds;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * blocks * MiB);
}
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv)
{
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  benchmark::Initialize(&argc, argv);
  TandelTest::ensureCluster();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TandelTest::stopOwnCluster();
  return 0;
}
