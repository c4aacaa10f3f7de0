// VideoRelayBench.cpp - live video through an engine server over loopback
// TCP: one streaming client and 1 or 8 receiving clients of one document
// (engine clients; their stream 6 spoken by peers of this program). Each
// round every receiver asks for a frame, the streamer answers its one request
// with a ready 1280 x 720 VP8 packet, and each receiver decodes what it gets.
// Reported: the time from the requests to each receiver's decoded image (p50,
// p99), and the CPU time of the item's worker thread on the server (one
// decode and one encode per receiver) per served frame, beside `ffmpeg`
// decoding the same packets once and encoding them again as often, with
// "-c:v libvpx -deadline realtime -lag-in-frames 0", in the same run.
//
// Everything runs on this program's main thread but the server's worker, so
// the latency includes the clients' own work.
#include "client/ClientEndToEndSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/messages/EngineMessagesVideo.hpp>
#include <Tandel/video/VideoDecoder.hpp>
#include <Tandel/video/VideoEncoder.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Torvik/media/VideoImage.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace ClientEndToEnd;

namespace
{
  // The encoder, the picture loop and the IVF header all take their size from here, so these must
  // change together. Both are even because the chroma planes are half as wide and half as high.
  constexpr int benchWidth = 1280;
  constexpr int benchHeight = 720;
  // Number of distinct packets. The relay loop starts over from the first one when it has sent
  // them all, while ffmpeg reads each packet once, so its CPU time is divided by this number.
  constexpr int benchFrames = 60;

  // One client's end of the video stream. The same class serves both roles: the streamer's peer
  // collects frame requests in `requests`, and a receiver's peer decodes packets and counts them
  // in `packets`. The handlers only record what came; the benchmark loop reads these fields
  // between event passes and sends the answers itself.
  class BenchPeer : public VideoStreamHandler
  {
  public:
    BenchPeer(std::shared_ptr<Brisko::TransportManager> transport, uint32_t protocol)
      : VideoStreamHandler(std::move(transport), protocol, 0)
    {
    }
    void receiveData(int stream, const QByteArray& data) override
    {
      VideoStreamHandler::receiveData(stream, data);
      // Messages are processed as soon as the base class has taken the data, so decoding happens
      // within the arrival call and not in some later pass of the loop.
      processIncomingMessages();
    }
    void handleVideoStreamStart(const MessageVideoStreamStart&) override {}
    void handleVideoStreamStop(const MessageVideoStreamStop&) override {}
    void handleVideoStreamPacket(const MessageVideoStreamPacket& message) override
    {
      // Decoded at arrival: the time taken is part of the receiver's wait.
      if (decoder.decode(message.data))
        decodedAt = std::chrono::steady_clock::now();
      // The benchmark loop compares this count with the one it noted before asking, to see that a
      // receiver has been served in this round.
      ++packets;
    }
    void handleVideoStreamRequestFrame(const MessageVideoStreamRequestFrame& message) override
    {
      // Only the id is kept. The answer is sent later from the loop in the benchmark, which passes
      // this id back with the packet.
      requests.push_back(message.frameId);
    }
    void handleVideoStreamException(const MessageVideoStreamException&) override { ++errors; }
    void stopAfterError(const QString&) override { ++errors; }

    VideoDecoder decoder;
    std::vector<uint32_t> requests;
    int packets = 0;
    int errors = 0;
    std::chrono::steady_clock::time_point decodedAt;
  };

  // Encodes a moving test picture once, before any timing starts, so that the cost of producing
  // packets is in neither the latency nor the worker's CPU time. The relay and ffmpeg then work on
  // the same bytes.
  QList<QByteArray> benchPackets()
  {
    VideoEncoder encoder(benchWidth, benchHeight, 1);
    QList<QByteArray> packets;
    for (int n = 0; n < benchFrames; ++n)
    {
      auto image = std::shared_ptr<Torvik::VideoImage>(new Torvik::VideoImage, [](Torvik::VideoImage* frame) {
        // An image keeps its planes until told to free them.
        frame->freeMemory();
        delete frame;
      });
      image->allocateMemory(Torvik::FORMAT_YUV_420P, benchWidth, benchHeight);
      for (int plane = 0; plane < 3; ++plane)
      {
        // In 4:2:0 the two chroma planes have half the rows and half the columns: 360 lines of 640
        // bytes beside 720 lines of 1280 for luma.
        const int rows = plane == 0 ? benchHeight : benchHeight / 2;
        const int bytes = plane == 0 ? benchWidth : benchWidth / 2;
        for (int row = 0; row < rows; ++row)
          for (int x = 0; x < bytes; ++x)
            image->m_planes[plane].line(row)[x] =
              uint8_t(plane == 0 ? ((x + 3 * n) * 255 / bytes + row / 4) & 0xff : 128 + ((x / 16 + n) & 15));
      }
      packets << encoder.encode(image);
    }
    return packets;
  }

  /// The packets as an IVF file, the container `ffmpeg` reads VP8 from.
  bool writeIvf(const QString& path, const QList<QByteArray>& packets)
  {
    // IVF numbers are little-endian, so the bytes are written one by one, low byte first, whatever
    // the order of the host. The 32-bit form writes its low half first for the same reason.
    auto le16 = [](QByteArray& out, uint16_t v) { out.append(char(v & 0xff)).append(char(v >> 8)); };
    auto le32 = [&le16](QByteArray& out, uint32_t v) { le16(out, uint16_t(v)), le16(out, uint16_t(v >> 16)); };
    QByteArray out("DKIF");
    le16(out, 0);
    // The length of the file header itself: the fields from the signature to the final zero word
    // add up to 32 bytes, and the first frame follows directly.
    le16(out, 32);
    out.append("VP80");
    le16(out, benchWidth);
    le16(out, benchHeight);
    // The time base as denominator, then numerator: one tick is 1/25 second, so the frame index
    // can serve as the timestamp below.
    le32(out, 25);
    le32(out, 1);
    le32(out, uint32_t(packets.size()));
    le32(out, 0);
    for (int i = 0; i < packets.size(); ++i)
    {
      // Each frame has a 12-byte header: the payload size, then a 64-bit timestamp written as two
      // 32-bit halves, of which the high one is zero.
      le32(out, uint32_t(packets[i].size()));
      le32(out, uint32_t(i));
      le32(out, 0);
      out += packets[i];
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
  }

  // User plus system time of child processes that have ended and been waited for; a running child
  // adds nothing. The sum covers all such children since the program began, so callers take the
  // difference of two readings, the second after the child has finished.
  double childCpuSeconds()
  {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  /// CPU seconds of the threads whose system name contains `part`.
  double threadCpuSeconds(const QByteArray& part)
  {
    double total = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      // A thread may end between the listing and the opening of its files; it is then skipped and
      // not treated as an error.
      QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
      if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().contains(part))
        continue;
      QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      const QByteArray text = stat.readAll();
      // The thread name stands in parentheses and may hold spaces, as "bench-item vid" does, so
      // splitting the whole line would shift the fields. Splitting starts after the last ')' and
      // its space. Index 0 is then field 3 of the line, and indexes 11 and 12 are fields 14 and
      // 15, user and system time.
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      // Both times are in clock ticks: at 100 ticks per second, 200 + 50 ticks make 2.5 seconds.
      if (fields.size() > 12)
        total += double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return total;
  }

  // A running server with its connected clients. Index i means the same client in `managers`,
  // `clients`, `documents` and `peers`; index 0 is the streamer and the rest are receivers.
  // Members are destroyed in reverse order, so the peers go first and the server fixture last.
  struct BenchSetup
  {
    TandelTest::ServerFixture f{TandelTest::ServerStorage::Files};
    std::vector<std::shared_ptr<ConnectionManager>> managers;
    std::vector<std::shared_ptr<ClientToServerConnection>> clients;
    std::vector<std::shared_ptr<DocumentConnection>> documents;
    std::vector<std::unique_ptr<BenchPeer>> peers;
    QString failure;

    // Runs the event loop and updates every manager until `done` holds, or returns false after the
    // timeout. The condition is tested first, so nothing is processed if it already holds. It runs
    // again on each pass and may do work of its own, as the benchmark's does.
    bool pump(const std::function<bool()>& done, int timeoutMs = 30000)
    {
      QElapsedTimer timer;
      timer.start();
      while (!done())
      {
        if (timer.elapsed() > timeoutMs)
          return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        for (auto& manager : managers)
          manager->update();
      }
      return true;
    }

    // Waits for a future while the clients keep running. False means a timeout or a future that
    // ended without a value, so a caller may take the value only after true.
    template <typename T>
    bool value(Async::Future<T>& future)
    {
      return pump([&] { return future.isReady(); }) && future.hasValue();
    }

    // Brings everything up to the point where frames can be requested. On failure it stores the
    // name of the step in `failure` and returns false through the comma operator.
    bool start(int clientCount)
    {
      f.settings.setDocumentTypeDirectory(writeDocumentTypes(f.dir.filePath(QStringLiteral("e2e-types"))));
      if (!f.start())
        return (failure = QStringLiteral("server start")), false;
      auto ready = f.server->serverIndex()->whenReady();
      if (!f.settle(ready))
        return (failure = QStringLiteral("server index")), false;
      UserFields fields;
      fields.fullName = QStringLiteral("Bench User");
      fields.email = QStringLiteral("bench@example.com");
      auto made = f.server->userManager()->createUser(fields);
      if (!f.settle(made) || !made.hasValue())
        return (failure = QStringLiteral("user")), false;
      const User user = made.value();
      auto listed = f.server->userManager()->listUsers();
      f.settle(listed);
      f.processEvents();
      auto token =
        f.server->authHandler()->createApiToken(QStringLiteral("bench"), user, ActingUser(user, "127.0.0.1"));
      if (!f.settle(token) || !token.hasValue())
        return (failure = QStringLiteral("token")), false;
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(f.port());
      for (int i = 0; i < clientCount; ++i)
      {
        auto manager = std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
        manager->setElementFactory(DocumentType, itemFactory());
        managers.push_back(manager);
        auto connection = manager->openConnection(url, false, token.value().plainToken);
        clients.push_back(connection);
        // Each client is connected before the next is created, and the later steps rely on all of
        // them being connected.
        if (!pump([&] { return connection->state() == ConnectionStateConnected; }))
          return (failure = QStringLiteral("connect")), false;
      }
      auto created = clients[0]->createNewDocument(QStringLiteral("Bench video"), QString(), DocumentType, nullptr);
      if (!value(created))
        return (failure = QStringLiteral("create")), false;
      documents.push_back(created.value());
      auto flushed = clients[0]->flush();
      value(flushed);
      const QByteArray id = documents[0]->documentInfo()->documentId();
      // Client 0 already holds the document it created. The others must fetch the list first,
      // because the subscription needs the document info found in it.
      for (int i = 1; i < clientCount; ++i)
      {
        auto list = clients[size_t(i)]->requestListOfAllDocumentsFromServer();
        value(list);
        auto info = clients[size_t(i)]->documents()->findDocumentInfoById(id);
        if (!info)
          return (failure = QStringLiteral("list")), false;
        auto subscribed = clients[size_t(i)]->subscribeDocument(info, QString(), DocumentPasswordMain, true);
        if (!value(subscribed))
          return (failure = QStringLiteral("subscribe")), false;
        auto document = subscribed.value();
        // A subscription can be answered before the content is all there, so completeness is
        // awaited separately.
        if (!pump([&] { return document->isComplete(); }))
          return (failure = QStringLiteral("complete")), false;
        documents.push_back(document);
      }
      for (int i = 0; i < clientCount; ++i)
        peers.push_back(
          std::make_unique<BenchPeer>(clients[size_t(i)]->transport(), clients[size_t(i)]->protocolVersion()));
      // Sent last, once every receiver has its document and its peer. The same item id is used in
      // all requests and packets, and the benchmark finds the worker thread by a name that
      // contains it.
      peers[0]->sendVideoStreamStart(wireId(0), "bench-item", "camera");
      return true;
    }

    // Read from client i's own document, so each message carries the id that belongs to the
    // connection it is sent on.
    uint32_t wireId(int i) const { return documents[size_t(i)]->internal()->documentWireId(); }
  };

  // Each iteration is one round: all receivers ask, the streamer answers, and the round ends when
  // every receiver has a new packet. The latencies and the worker's CPU time are summed up after
  // the loop, followed by the ffmpeg run for comparison.
  void BM_VideoRelayRequestToDecodedImage(benchmark::State& state)
  {
    const int receivers = int(state.range(0));
    BenchSetup setup;
    if (!setup.start(receivers + 1))
    {
      state.SkipWithError(qPrintable(setup.failure));
      return;
    }
    const QList<QByteArray> packets = benchPackets();
    BenchPeer& streamer = *setup.peers[0];
    std::vector<double> latencies;
    uint32_t frameId = 0;
    int served = 0;
    // Taken after setup and encoding, so that only the relay rounds count in the difference.
    const double workerBefore = threadCpuSeconds("bench-item vid");
    for (auto _ : state)
    {
      const auto start = std::chrono::steady_clock::now();
      // Requests beyond this size are the ones that came in during this round.
      const size_t asked = streamer.requests.size();
      std::vector<int> before;
      for (int r = 1; r <= receivers; ++r)
      {
        before.push_back(setup.peers[size_t(r)]->packets);
        setup.peers[size_t(r)]->sendVideoStreamRequestFrame(setup.wireId(r), "bench-item", ++frameId);
      }
      // The streamer answers every request it gets until all are served.
      const bool done = setup.pump([&] {
        while (streamer.requests.size() > asked)
        {
          // `served` counts packets sent by the streamer, not deliveries to receivers, and also
          // picks the packet: after 60 it wraps to the first. Requests are taken from the back,
          // which does no harm since each answer carries its own request's id.
          streamer.sendVideoStreamPacket(setup.wireId(0), "bench-item", packets[served % packets.size()],
                                         streamer.requests.back());
          streamer.requests.pop_back();
          ++served;
        }
        for (int r = 1; r <= receivers; ++r)
          if (setup.peers[size_t(r)]->packets == before[size_t(r - 1)])
            return false;
        return true;
      });
      if (!done)
      {
        state.SkipWithError("frames did not arrive");
        return;
      }
      // All receivers are measured from the same start, taken before the first request was sent,
      // so one round adds one value per receiver.
      for (int r = 1; r <= receivers; ++r)
        latencies.push_back(
          std::chrono::duration<double, std::milli>(setup.peers[size_t(r)]->decodedAt - start).count());
    }
    const double workerSeconds = threadCpuSeconds("bench-item vid") - workerBefore;
    std::sort(latencies.begin(), latencies.end());
    auto quantile = [&latencies](double q) {
      // Picks a sorted value without interpolation: with 120 latencies, p50 is index 60 and p99 is
      // index 118. The minimum keeps the index valid for q = 1.
      return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))];
    };
    state.counters["p50_ms"] = quantile(0.5);
    state.counters["p99_ms"] = quantile(0.99);
    state.counters["frames_from_streamer"] = served;
    // Divided by streamer packets, so it includes the encodes for all receivers: 1.2 seconds over
    // 120 packets gives 10 ms.
    state.counters["worker_cpu_ms_per_frame"] = served > 0 ? 1000.0 * workerSeconds / served : 0.0;

    // The same packets through ffmpeg: decoded once, encoded once per receiver.
    QTemporaryDir dir;
    const QString ivf = dir.filePath(QStringLiteral("frames.ivf"));
    if (!writeIvf(ivf, packets))
    {
      state.SkipWithError("ivf");
      return;
    }
    QStringList args{"-hide_banner", "-loglevel", "error", "-threads", "1", "-i", ivf};
    // Each pass adds a complete output with its own encoder, matching one encode per receiver. "-g
    // 1" makes every frame a key frame, the bit rate comes to 14,745,600 bits per second, and the
    // null output discards the result.
    for (int r = 0; r < receivers; ++r)
      args << "-map" << "0:v" << "-c:v" << "libvpx" << "-deadline" << "realtime" << "-lag-in-frames" << "0"
           << "-threads"
           << "1" << "-g" << "1" << "-b:v" << QString::number(benchWidth * benchHeight * 16) << "-f" << "null" << "-";
    const double childBefore = childCpuSeconds();
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    // Waiting also makes the child's CPU time visible to the reading below. A failed start, a
    // timeout and a nonzero exit code all end here.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
    {
      state.SkipWithError(qPrintable(QStringLiteral("ffmpeg: ") + QString::fromUtf8(ffmpeg.readAllStandardError())));
      return;
    }
    const double ffmpegMs = 1000.0 * (childCpuSeconds() - childBefore) / benchFrames;
    state.counters["ffmpeg_cpu_ms_per_frame"] = ffmpegMs;
    state.counters["worker_to_ffmpeg"] =
      ffmpegMs > 0 ? state.counters["worker_cpu_ms_per_frame"].value / ffmpegMs : 0.0;
  }
} // namespace

// Runs once with one receiver and once with eight. The fixed 120 rounds go through the 60 packets
// twice if the streamer gets one request per round.
BENCHMARK(BM_VideoRelayRequestToDecodedImage)->Arg(1)->Arg(8)->Iterations(120)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
  // A value set by the caller wins; the source tree's data directory is only the default.
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  // Must come before the application object is constructed, which would otherwise create Qt's
  // default dispatcher.
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
