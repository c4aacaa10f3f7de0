// HandShakeBench.cpp - handshakes per second: many loopback clients, each a
// TCP transport of its own, log in as guests at once against a server in
// file mode; one iteration is the whole batch, from the first connect to the
// last reconnect token. The clients speak through the engine's own transport
// and message classes.
#include "BenchServerSettings.hpp"

#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/accounts/UserManager.hpp>

#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Tandel;

namespace
{
  /// The program's application object; another benchmark of the program
  /// may have made it already (there can be only one).
  QCoreApplication& application()
  {
    static int argc = 1;
    static char name[] = "HandShakeBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *app;
  }

  QByteArray encode(const std::function<void(MessageWriter&)>& write)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
    write(writer);
    return bundle.packet();
  }

  /// One client: sends its part of the handshake as the answers come.
  class BenchClient : public Brisko::TransportReceiver
  {
  public:
    explicit BenchClient(uint16_t port)
    {
      transport = std::make_shared<Brisko::TransportManagerTCP>("bench-client", false);
      transport->setReceiver(0, this);
      transport->eventAddListener("state-changed", [this] {
        if (transport->state() == Brisko::TransportManager::STATE_CONNECTED && !started)
        {
          started = true;
          transport->addDataToWriteStream(0, encode([](MessageWriter& w) {
                                            MessageHandShakeInitKey key;
                                            key.key = handShakeInitKey();
                                            key.write(w);
                                            MessageHandShakeConnect connect;
                                            connect.protocols = supportedProtocols();
                                            connect.write(w);
                                          }));
        }
        else if (transport->state() >= Brisko::TransportManager::STATE_FAILED)
        {
          failed = true;
        }
      });
      transport->init(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(port)));
    }
    ~BenchClient() override { transport->setAllReceivers(nullptr); }

    void receiveData(int, const QByteArray& data) override
    {
      const Wendrel::BundleCore bundle(data);
      MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
      while (!reader.atEnd())
      {
        switch (reader.readMessageType())
        {
        case MESSAGE_HAND_SHAKE_CONNECT_RESPONSE:
        {
          MessageHandShakeConnectResponse m;
          m.read(reader);
          failed = failed || m.result != 1;
          break;
        }
        case MESSAGE_HAND_SHAKE_CONFIG:
        {
          MessageHandShakeConfig m;
          m.read(reader);
          break;
        }
        case MESSAGE_HAND_SHAKE_SET_CONNECTION_ID:
        {
          MessageHandShakeSetConnectionId m;
          m.read(reader);
          transport->addDataToWriteStream(0, encode([](MessageWriter& w) { MessageHandShakeCredentialsSend().write(w); }));
          break;
        }
        case MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE:
        {
          MessageHandShakeCredentialsResponse m;
          m.read(reader);
          failed = failed || m.result != 0;
          break;
        }
        case MESSAGE_HAND_SHAKE_SET_TOKEN:
        {
          MessageHandShakeSetToken m;
          m.read(reader);
          done = true;
          break;
        }
        default:
          failed = true;
          return;
        }
      }
    }

    std::shared_ptr<Brisko::TransportManagerTCP> transport;
    bool started = false;
    bool done = false;
    bool failed = false;
  };

  void BM_GuestHandshakes(benchmark::State& state)
  {
    if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
      qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
    application();
    QTemporaryDir folder;
    const Settings settings = TandelBench::fileModeSettings(folder);
    auto server = TandelServer::create(settings, {});
    if (!server->start() || !server->userManager() || !server->userManager()->initBuiltInAccounts())
    {
      state.SkipWithError("the server did not start");
      return;
    }
    // Clients that leave are dropped at once instead of waiting for a reconnect.
    server->setConnectionFailureTimeoutSeconds(0.0f);
    const uint16_t port = server->listeningPort();
    const int clients = int(state.range(0));
    int64_t handshakes = 0;
    for (auto _ : state)
    {
      std::vector<std::unique_ptr<BenchClient>> batch;
      for (int i = 0; i < clients; ++i)
        batch.push_back(std::make_unique<BenchClient>(port));
      QElapsedTimer timer;
      timer.start();
      for (;;)
      {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        int finished = 0;
        bool anyFailed = false;
        for (const auto& client : batch)
        {
          finished += client->done;
          anyFailed = anyFailed || client->failed;
        }
        if (anyFailed)
        {
          state.SkipWithError("a handshake failed");
          return;
        }
        if (finished == clients)
          break;
        if (timer.elapsed() > 60000)
        {
          state.SkipWithError("the handshakes did not finish in 60 s");
          return;
        }
      }
      handshakes += clients;
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 50 && server->numberOfConnections() > 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      state.ResumeTiming();
    }
    state.counters["handshakes_per_s"] = benchmark::Counter(double(handshakes), benchmark::Counter::kIsRate);
    server->stop();
  }
} // namespace

BENCHMARK(BM_GuestHandshakes)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
