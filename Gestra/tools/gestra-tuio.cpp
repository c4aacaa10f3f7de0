// gestra-tuio - sends synthetic touch samples as TUIO, or listens for TUIO
// and prints the samples a tracker builds.
//
//   gestra-tuio send [HOST:]PORT [--fingers N] [--rate HZ] [--frames N]
//                    [--features WORDS] [--packet-size BYTES]
//     N synthetic fingers (ids 1001, ...) on a screen of 1920 x 1080, sent
//     by a TUIO writer (default 127.0.0.1:3333, fingers and objects, 1500
//     bytes) until --frames frames are sent or standard input closes.
//   gestra-tuio listen PORT [--host ADDRESS] [--resolution "W H"]
//     A tracker on ADDRESS:PORT (default 127.0.0.1, 1920 x 1080); whenever
//     the sample it builds changes, prints "sample ID@X,Y ... markers CODE@X,Y ...".
//     Runs until standard input closes.
#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/Screen.hpp>
#include <Gestra/touch/TUIOTracker.hpp>
#include <Gestra/touch/TUIOWriter.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/io/TemporaryDir.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
  // The zero time-out keeps the loops that call this from blocking. Each call with input waiting
  // swallows one byte, so typed text is discarded and only end of input, or a read error, counts
  // as closed.
  bool stdinClosed()
  {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
      return false;
    char byte;
    return ::read(0, &byte, 1) <= 0;
  }

  // Takes the word after the first occurrence of the name. A name standing last has no value and
  // yields the fallback.
  QString optionValue(const QStringList& args, const QString& name, const QString& fallback)
  {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
  }

  // Generates no fingers itself: it supplies the 1920 x 1080 area, while the producer thread in
  // send() pushes the samples into the screen.
  class SyntheticSource : public Gestra::AsyncTrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 1920, 1080); }
  };

  int send(const QStringList& args)
  {
    // With "host:4000" the first section is the host and the last is 4000. With a bare "4000"
    // there is no separator, so the last section is the whole text and the host falls back to the
    // loopback address.
    const QString target = args.value(0, "3333");
    const QString host = target.contains(':') ? target.section(':', 0, 0) : QStringLiteral("127.0.0.1");
    const int port = target.section(':', -1).toInt();
    const int fingers = optionValue(args, "--fingers", "2").toInt();
    const double rate = optionValue(args, "--rate", "60").toDouble();
    const int frames = optionValue(args, "--frames", "-1").toInt();
    // Text that is no number converts to 0, so a mistyped port or rate is refused here, while a
    // mistyped finger count passes as no fingers. The rate must be above zero because the period
    // is 1 / rate.
    if (port <= 0 || fingers < 0 || fingers > 1000 || rate <= 0 || rate > 1000)
    {
      std::fprintf(stderr, "gestra-tuio send: bad port, --fingers (0..1000) or --rate (0..1000)\n");
      return 2;
    }
    Torvik::TemporaryDir dir;
    const QString config = dir.path() + "/touch.cfg";
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write("Globals {\n}\n") <= 0)
      return 1;
    // Closing flushes the text to disk before the screen reads the file by its path.
    file.close();
    Gestra::Screen screen;
    screen.setTrackingSourceInitFunction(
      [](const QString&, Gestra::ServerConfiguration&) { return std::make_shared<SyntheticSource>(); });
    if (!screen.initialize(config, nullptr))
      return 1;
    // The writer draws on the screen's sample provider, so it is declared after the screen and is
    // destroyed before it.
    Gestra::TUIOWriter writer(screen.sampleProvider(), host, port, optionValue(args, "--features", ""), nullptr,
                              optionValue(args, "--packet-size", "1500").toInt());
    writer.start();

    std::atomic<bool> running{true};
    // The thread captures locals by reference, so it has to be joined before this function
    // returns.
    std::thread producer([&] {
      const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
      // Deadlines advance by a fixed period from the start instead of from each wake-up, so the
      // time spent building a sample does not add up as drift. After a delay sleep_until returns
      // at once until the schedule is met again.
      auto next = std::chrono::steady_clock::now();
      for (int k = 0; running; ++k)
      {
        Gestra::SampleData sample;
        sample.dt = float(1.0 / rate);
        for (int f = 0; f < fingers; ++f)
        {
          Gestra::FingerData finger;
          finger.id = 1001 + f;
          finger.handId = -1;
          finger.sampleCount = k + 1;
          // Fingers sit 50 units apart and move right by 1 per sample, matching the motion below,
          // then jump back every 500 samples. Finger f = 1 runs from x = 150 at k = 0 to 649 at k
          // = 499 and is at 150 again at k = 500; its y stays 210.
          finger.location = {float(100 + 50 * f + (k % 500)), float(200 + 10 * f)};
          finger.motion = {1, 0};
          sample.fingers.push_back(finger);
        }
        screen.sampleConsumer().consumeSample(std::move(sample));
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
    // The limit counts frames reported by the writer, not samples made by the producer. A negative
    // limit leaves only the end of standard input to stop the loop.
    while (!stdinClosed() && (frames < 0 || writer.frameCounter() < frames))
      screen.update(10, true);
    // The producer sees the flag only after its current sleep, so the join can take about one
    // period. The writer stops after that, and the count is printed last so that it is final.
    running = false;
    producer.join();
    writer.stop();
    std::printf("sent %d frames\n", writer.frameCounter());
    return 0;
  }

  int listen(const QStringList& args)
  {
    const int port = args.value(0).toInt();
    if (port <= 0)
    {
      std::fprintf(stderr, "gestra-tuio listen: give a port\n");
      return 2;
    }
    Torvik::ChunkT<Torvik::Variant> config;
    config.set(QStringLiteral("host"), Torvik::Variant(optionValue(args, "--host", "127.0.0.1")));
    config.set(QStringLiteral("port"), Torvik::Variant(port));
    // The resolution is handed on as the text given, width and height separated by a space.
    config.set(QStringLiteral("input-resolution"), Torvik::Variant(optionValue(args, "--resolution", "1920 1080")));
    Gestra::TUIOTracker tracker;
    tracker.init(config, nullptr);
    QByteArray previous;
    while (!stdinClosed())
    {
      // Each pass starts from an empty sample; its dt of 0.02 s matches the 20 ms sleep at the end
      // of the loop.
      Gestra::SampleData sample;
      sample.dt = 0.02f;
      tracker.createSample(sample);
      QByteArray line = "sample";
      for (const auto& finger : sample.fingers)
        line += " " + QByteArray::number(finger.id) + "@" + QByteArray::number(finger.location.x) + "," +
                QByteArray::number(finger.location.y);
      // This word is written even without markers, so an empty sample reads "sample markers". As
      // previous starts out empty, the first pass always prints a line.
      line += " markers";
      for (const auto* marker : sample.markers)
        line += " " + QByteArray::number(qulonglong(marker->code())) + "@" + QByteArray::number(marker->location.x) +
                "," + QByteArray::number(marker->location.y);
      // Samples are compared as printed text. Coordinates carry six significant digits, so a move
      // from 1234.561 to 1234.564 gives the same line and prints nothing.
      if (line != previous)
      {
        std::printf("%s\n", line.constData());
        std::fflush(stdout);
        previous = line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::ReplayQueuedMessages) |
                            Torvik::Trace::DefaultFilters);
  Torvik::WatchDog::setEnabled(false);
  QStringList args = app.arguments().mid(1);
  // Taking the command off the list leaves the target or port as argument 0, where send() and
  // listen() look for it.
  const QString command = args.isEmpty() ? QString() : args.takeFirst();
  if (command == "send")
    return send(args);
  if (command == "listen")
    return listen(args);
  std::fprintf(stderr, "usage: gestra-tuio send [HOST:]PORT [options] | listen PORT [options]\n");
  return 2;
}
