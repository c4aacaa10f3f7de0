// gestra-netbridge - serves synthetic touch samples over the network bridge,
// or watches another process's bridge and prints what arrives.
//
//   gestra-netbridge serve PORT [--fingers N] [--rate HZ] [--samples N] [--no-standby]
//     A screen fed by N synthetic fingers (server ids 1001, 1002, ...) at HZ
//     samples per second; after --samples samples the source falls silent
//     and "silent" is printed. Prints "listening" and "standby" whenever the
//     listening socket opens or closes. Runs until standard input closes.
//   gestra-netbridge watch HOST:PORT [--read-timeout-ms MS] [--passes N]
//     Takes samples as a merging consumer does: one line per pass, "new
//     INDEX ID@X,Y ..." for a new sample, "repeat INDEX" while a silent
//     source's last sample is repeated (at most 20 passes in a row), "none"
//     otherwise. Ends after N passes (default: until standard input closes).
#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/NetBridgeClient.hpp>
#include <Gestra/touch/NetBridgeServer.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SampleProvider.hpp>
#include <Gestra/touch/Screen.hpp>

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
#include <cmath>
#include <cstdio>
#include <thread>

namespace
{
  /// Whether standard input has reached its end (checked without waiting).
  bool stdinClosed()
  {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
      return false;
    char byte;
    return ::read(0, &byte, 1) <= 0;
  }

  QString optionValue(const QStringList& args, const QString& name, const QString& fallback)
  {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
  }

  class SyntheticSource : public Gestra::AsyncTrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 1920, 1080); }
  };

  int serve(const QStringList& args)
  {
    const int port = args.value(0).toInt();
    const int fingers = optionValue(args, "--fingers", "2").toInt();
    const double rate = optionValue(args, "--rate", "100").toDouble();
    const int samples = optionValue(args, "--samples", "-1").toInt();
    if (port <= 0 || fingers < 0 || fingers > 100 || rate <= 0 || rate > 1000)
    {
      std::fprintf(stderr, "gestra-netbridge serve: bad port, --fingers (0..100) or --rate (0..1000)\n");
      return 2;
    }
    Torvik::TemporaryDir dir;
    const QString config = dir.path() + "/touch.cfg";
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write("Globals {\n}\n") <= 0)
      return 1;
    file.close();

    Gestra::Screen screen;
    screen.setTrackingSourceInitFunction(
      [](const QString&, Gestra::ServerConfiguration&) { return std::make_shared<SyntheticSource>(); });
    if (!screen.initialize(config, nullptr))
      return 1;
    Gestra::NetBridgeServer server(QStringLiteral("127.0.0.1"), port, 2000);
    server.setAutoStandbyEnabled(!args.contains("--no-standby"));
    server.start(screen.sampleProvider());

    std::atomic<bool> running{true};
    std::thread producer([&] {
      const auto period = std::chrono::duration<double>(1.0 / rate);
      auto next = std::chrono::steady_clock::now();
      for (int k = 0; running && (samples < 0 || k < samples); ++k)
      {
        Gestra::SampleData sample;
        sample.dt = float(1.0 / rate);
        for (int f = 0; f < fingers; ++f)
        {
          Gestra::FingerData finger;
          finger.id = 1001 + f;
          finger.handId = -1;
          finger.sampleCount = k + 1;
          finger.location = {float(100 * (f + 1) + k), float(500 + 100 * std::sin(k * 0.05))};
          sample.fingers.push_back(finger);
        }
        screen.sampleConsumer().consumeSample(std::move(sample));
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
      }
      if (running)
      {
        std::printf("silent\n");
        std::fflush(stdout);
      }
    });

    bool listening = false;
    while (!stdinClosed())
    {
      screen.update(10, true);
      if (server.isListening() != listening)
      {
        listening = !listening;
        std::printf("%s\n", listening ? "listening" : "standby");
        std::fflush(stdout);
      }
    }
    running = false;
    producer.join();
    return 0;
  }

  int watch(const QStringList& args)
  {
    const QStringList address = args.value(0).split(':');
    if (address.size() != 2 || address[1].toInt() <= 0)
    {
      std::fprintf(stderr, "gestra-netbridge watch: give HOST:PORT\n");
      return 2;
    }
    Torvik::ChunkT<Torvik::Variant> config;
    config.set(QStringLiteral("server"), Torvik::Variant(address[0]));
    config.set(QStringLiteral("port"), Torvik::Variant(address[1].toInt()));
    Gestra::NetBridgeClient client;
    client.setReadTimeoutMs(optionValue(args, "--read-timeout-ms", "5000").toInt());
    if (!client.init(config))
      return 1;
    const int passes = optionValue(args, "--passes", "-1").toInt();
    int64_t last = -1;
    int missed = 0;
    for (int pass = 0; (passes < 0 || pass < passes) && !stdinClosed(); ++pass)
    {
      Gestra::SampleData out;
      unsigned budget = static_cast<unsigned>(client.sampleTimeout());
      const auto result = client.grabSample(last, out, budget, missed < 20);
      if (result == Gestra::NetBridgeClient::SAMPLE_NEW)
      {
        missed = 0;
        QByteArray line = "new " + QByteArray::number(qlonglong(last));
        for (const auto& finger : out.fingers)
          line += " " + QByteArray::number(finger.id) + "@" + QByteArray::number(finger.location.x) + "," +
                  QByteArray::number(finger.location.y);
        std::printf("%s\n", line.constData());
      }
      else
      {
        ++missed;
        if (result == Gestra::NetBridgeClient::SAMPLE_REPEATED)
          std::printf("repeat %lld\n", static_cast<long long>(last));
        else
          std::printf("none\n");
      }
      std::fflush(stdout);
      // A pass without a budget left would spin; the client's time-out paces it.
      if (budget > 0 && result != Gestra::NetBridgeClient::SAMPLE_NEW)
        std::this_thread::sleep_for(std::chrono::milliseconds(budget));
    }
    client.stop();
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
  const QString command = args.isEmpty() ? QString() : args.takeFirst();
  if (command == "serve")
    return serve(args);
  if (command == "watch")
    return watch(args);
  std::fprintf(stderr, "usage: gestra-netbridge serve PORT [options] | watch HOST:PORT [options]\n");
  return 2;
}
