// ConnectionBench.cpp - the per-caller engine connections and the token check
// of the REST core on an engine server in file mode: a cold first connect
// (transport pair, handshake, document list) beside a warm one (the
// established owner), and a whole authenticated request on a warm model
// (token check, owner, model lookup, one model operation and its answer)
// beside the engine's token check alone.
#include "BenchServerSettings.hpp"
#include "CalloryBenchSupport.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/DocumentListModel.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace
{
  int g_answers = 0;
  void countData(int32_t, const char*) { ++g_answers; }
  void countStatus(int32_t, int32_t, const char*) { ++g_answers; }

  /// A list model that answers every read with the OK status.
  class BenchList : public Callory::DocumentListModel
  {
  public:
    /// Keeps the caller's owner, as the real models do: while the model
    /// lives, the caller's connection stays open.
    BenchList(Callory::Callory& callory, Callory::ModelFactories::Owner owner, const Tandel::User& user)
      : m_callory(callory), m_owner(std::move(owner)), m_user(user)
    {
    }
    void setActingUser(const Tandel::User& user) override { m_user = user; }
    const Tandel::User& actingUser() const override { return m_user; }
    bool hasSubscribers() const override { return false; }
    bool hasSubscriber(int) const override { return false; }
    bool hasUploadingAssets() const override { return false; }
    std::set<int> subscribers() const override { return {}; }
    void getDocumentList(const Callory::Request& request, const Callory::VariantMap&) override
    {
      m_callory.sendOkStatus(request.requestId);
    }
    void subscribeDocumentList(const Callory::Request&, const Callory::VariantMap&) override {}
    void unsubscribe(int) override {}
    bool getDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override { return false; }
    void subscribeDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override {}
    void createDocument(const Callory::Request&, const Callory::VariantMap&) override {}
    void setDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override {}
    void deleteDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override {}

  private:
    Callory::Callory& m_callory;
    Callory::ModelFactories::Owner m_owner;
    Tandel::User m_user;
  };

  /// One engine server in file mode, a user with an API token and the REST
  /// object, made once for all benchmarks.
  struct Bench
  {
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    std::unique_ptr<Callory::Callory> callory;
    Tandel::PlainUserToken token;
    bool ready = false;

    static Bench& instance()
    {
      static Bench bench;
      return bench;
    }

    Bench()
    {
      CalloryBench::prepareProcess();
      // The installation's types give the server its folder tree, which
      // the creation of users needs.
      Tandel::Settings settings = TandelBench::fileModeSettings(folder);
      settings.setDocumentTypeDirectory(
        (settings.documentTypeDirectories() << QStringLiteral("wideshare:server")).join(QLatin1Char(';')));
      server = Tandel::TandelServer::create(settings, {});
      if (!server || !server->start() || !pump([&] { return server->isReady(); }))
      {
        fprintf(stderr, "ConnectionBench: the engine server did not start\n");
        return;
      }
      Callory::ModelFactories factories;
      factories.clientList = [](Callory::Callory& callory, Callory::ModelFactories::Owner owner,
                                const Tandel::User& user) {
        return std::make_shared<BenchList>(callory, std::move(owner), user);
      };
      callory = std::make_unique<Callory::Callory>(*server, QString(), std::move(factories));
      auto& d = Callory::CalloryTestAccess::d(*callory);
      d.answers.receiveData = &countData;
      d.answers.receiveStatus = &countStatus;
      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Bench User");
      fields.email = QStringLiteral("bench@example.com");
      auto made = server->userManager()->createUser(fields);
      if (!pump([&] { return made.isReady(); }) || !made.hasValue())
      {
        fprintf(stderr, "ConnectionBench: no user: %s\n",
                made.isReady() ? made.result().exception().what().c_str() : "late");
        return;
      }
      const Tandel::User user = std::move(made).value();
      auto api = server->authHandler()->createApiToken(QStringLiteral("bench"), user,
                                                       Tandel::ActingUser(user, QByteArray("127.0.0.1")));
      if (!pump([&] { return api.isReady(); }) || !api.hasValue())
      {
        fprintf(stderr, "ConnectionBench: no token: %s\n",
                api.isReady() ? api.result().exception().what().c_str() : "late");
        return;
      }
      token = std::move(api).value();
      ready = true;
    }

    Callory::RestapiConnectionManager& connections() { return Callory::CalloryTestAccess::d(*callory).connections; }

    /// Qt events and the in-process connections until `done` (30 s at most).
    bool pump(const std::function<bool()>& done)
    {
      QElapsedTimer timer;
      timer.start();
      while (!done())
      {
        if (timer.elapsed() > 30000)
          return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (callory)
          connections().update();
      }
      return true;
    }
  };

  /// A first request of a new caller (a new client address each time): the
  /// transport pair, the engine's handshake and the document list.
  void BM_ConnectCold(benchmark::State& state)
  {
    Bench& bench = Bench::instance();
    if (!bench.ready)
      return state.SkipWithError("the engine server did not start");
    int address = 0;
    for (auto _ : state)
    {
      ++address;
      auto future =
        bench.connections().connectionFor(bench.token, QByteArray("10.8.") + QByteArray::number(address / 250) + "." +
                                                         QByteArray::number(address % 250 + 1));
      if (!bench.pump([&] { return future.isReady(); }) || !future.hasValue())
        return state.SkipWithError("connect failed");
      state.PauseTiming();
      {
        auto owner = std::move(future).value();
      }
      bench.pump([&] { return bench.server->connections().isEmpty(); });
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_ConnectCold)->Unit(benchmark::kMicrosecond);

  /// The same caller again while its connection is established.
  void BM_ConnectWarm(benchmark::State& state)
  {
    Bench& bench = Bench::instance();
    if (!bench.ready)
      return state.SkipWithError("the engine server did not start");
    auto first = bench.connections().connectionFor(bench.token, "10.9.0.1");
    if (!bench.pump([&] { return first.isReady(); }) || !first.hasValue())
      return state.SkipWithError("connect failed");
    const auto owner = std::move(first).value();
    for (auto _ : state)
    {
      auto again = bench.connections().connectionFor(bench.token, "10.9.0.1");
      if (!again.isReady())
        return state.SkipWithError("not reused");
      benchmark::DoNotOptimize(again);
    }
  }
  BENCHMARK(BM_ConnectWarm)->Unit(benchmark::kMicrosecond);

  /// One pass of the client connection manager over one established
  /// in-process connection (what the object's update timer does every 10 ms).
  void BM_ClientManagerUpdate(benchmark::State& state)
  {
    Bench& bench = Bench::instance();
    if (!bench.ready)
      return state.SkipWithError("the engine server did not start");
    auto first = bench.connections().connectionFor(bench.token, "10.9.0.4");
    if (!bench.pump([&] { return first.isReady(); }) || !first.hasValue())
      return state.SkipWithError("connect failed");
    const auto owner = std::move(first).value();
    for (auto _ : state)
      bench.connections().update();
  }
  BENCHMARK(BM_ClientManagerUpdate)->Unit(benchmark::kMicrosecond);

  /// The engine's token check alone (hash, token row, user row).
  void BM_EngineValidateToken(benchmark::State& state)
  {
    Bench& bench = Bench::instance();
    if (!bench.ready)
      return state.SkipWithError("the engine server did not start");
    for (auto _ : state)
    {
      auto checked = bench.server->authHandler()->validateToken(bench.token.plainToken);
      if (!bench.pump([&] { return checked.isReady(); }) || !checked.hasValue())
        return state.SkipWithError("token refused");
    }
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_EngineValidateToken)->Unit(benchmark::kMicrosecond);

  /// The engine's token check with its result handed to the main thread,
  /// where the REST core continues: the floor of the REST core's check.
  void BM_EngineValidateTokenOnMainThread(benchmark::State& state)
  {
    Bench& bench = Bench::instance();
    if (!bench.ready)
      return state.SkipWithError("the engine server did not start");
    for (auto _ : state)
    {
      bool arrived = false;
      (void)bench.server->authHandler()
        ->validateToken(bench.token.plainToken)
        .via(bench.callory->mainThreadExecutor())
        .thenValue([&arrived](const Tandel::UserAndToken&) { arrived = true; });
      if (!bench.pump([&] { return arrived; }))
        return state.SkipWithError("token refused");
    }
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_EngineValidateTokenOnMainThread)->Unit(benchmark::kMicrosecond);

  /// The REST core's token check on a warm connection with a continuation
  /// that does nothing: the check and its hops to the main thread.
  void BM_TokenCheckWarm(benchmark::State& state)
  {
    Bench& bench = Bench::instance();
    if (!bench.ready)
      return state.SkipWithError("the engine server did not start");
    int id = 0;
    // Held as a model would hold it, so the caller's connection stays open.
    std::shared_ptr<Callory::ConnectionOwner> held;
    auto one = [&] {
      bool ran = false;
      Callory::Request request{++id, "10.9.0.3", bench.token.plainToken.toUtf8()};
      Callory::CalloryTestAccess::validateToken(
        *bench.callory, request, Callory::DocumentLocator{QString(), GCI_CLIENT},
        [&ran, &held](std::shared_ptr<Callory::ConnectionOwner> owner, const Tandel::UserAndToken&) {
          held = std::move(owner);
          ran = true;
          return Async::makeFuture();
        });
      return bench.pump([&] { return ran; });
    };
    if (!one())
      return state.SkipWithError("the first check did not run");
    for (auto _ : state)
      if (!one())
        return state.SkipWithError("not run");
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_TokenCheckWarm)->Unit(benchmark::kMicrosecond);

  /// A whole authenticated list request on a warm connection and model,
  /// until its answer.
  void BM_AuthenticatedRequestWarm(benchmark::State& state)
  {
    Bench& bench = Bench::instance();
    if (!bench.ready)
      return state.SkipWithError("the engine server did not start");
    auto& callory = *bench.callory;
    int id = 0;
    auto one = [&] {
      const int before = g_answers;
      Callory::Request request{++id, "10.9.0.2", bench.token.plainToken.toUtf8()};
      Callory::CalloryTestAccess::validateToken(
        callory, request, Callory::DocumentLocator{QString(), GCI_CLIENT},
        [&callory, request](std::shared_ptr<Callory::ConnectionOwner> owner, const Tandel::UserAndToken& who) {
          return Callory::CalloryTestAccess::subscribeDocumentList(callory, std::move(owner), who.user, GCI_CLIENT)
            .thenValue([request](const std::shared_ptr<Callory::DocumentListModel>& model) {
              model->getDocumentList(request, {});
            });
        });
      return bench.pump([&] { return g_answers > before; });
    };
    if (!one())
      return state.SkipWithError("the first request got no answer");
    for (auto _ : state)
      if (!one())
        return state.SkipWithError("no answer");
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_AuthenticatedRequestWarm)->Unit(benchmark::kMicrosecond);
} // namespace
