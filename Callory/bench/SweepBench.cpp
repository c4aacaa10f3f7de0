// SweepBench.cpp - the registry sweeps of the REST core with many registered
// models: the periodic collection when every model is in use (nothing to
// drop, the digests of every live subscription kept), the collection that
// drops every model, and a token revocation among many other tokens. The
// comparison of each sweep is the same virtual calls over a plain vector of
// the same models: the floor of any sweep that asks every model.
#include "BenchServerSettings.hpp"
#include "CalloryBenchSupport.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/core/ModelFactories.hpp>

#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{
  /// A model with one subscriber or none and nothing else.
  class BenchModel : public Callory::DocumentModel
  {
  public:
    BenchModel(int id, int subscriber) : m_id(QString::number(id)), m_subscriber(subscriber) { m_user.id = 2000 + id; }

    void setActingUser(const Tandel::User& user) override { m_user = user; }
    const Tandel::User& actingUser() const override { return m_user; }
    QString docId() const override { return m_id; }
    QByteArray docType() const override { return "zorv-tessary"; }
    bool hasUploadingAssets() const override { return false; }
    bool hasBeenArchived() const override { return false; }
    bool hasSubscribers() const override { return m_subscriber != 0; }
    bool hasSubscriber(int requestId) const override { return m_subscriber != 0 && requestId == m_subscriber; }
    std::set<int> subscribers() const override { return m_subscriber ? std::set<int>{m_subscriber} : std::set<int>{}; }
    void getElementList(const Callory::Request&, const std::type_index&, const Callory::VariantMap&) override {}
    void subscribeElementList(const Callory::Request&, const std::type_index&, const Callory::VariantMap&) override {}
    void unsubscribe(int) override { m_subscriber = 0; }
    void setSubscriber(int requestId) { m_subscriber = requestId; }
    bool getElement(const Callory::Request&, const std::type_index&, const QString&,
                    const Callory::VariantMap&) override
    {
      return false;
    }
    void subscribeElement(const Callory::Request&, const std::type_index&, const QString&,
                          const Callory::VariantMap&) override
    {
    }
    void getAsset(const Callory::Request&, const std::type_index&, const QString&) override {}
    void createElement(const Callory::Request&, const std::type_index&, const Callory::VariantMap&) override {}
    void setElement(const Callory::Request&, const std::type_index&, const QString&,
                    const Callory::VariantMap&) override
    {
    }
    void deleteElement(const Callory::Request&, const std::type_index&, const QString&,
                       const Callory::VariantMap&) override
    {
    }

  private:
    QString m_id;
    int m_subscriber;
    Tandel::User m_user;
  };

  /// One engine server in file mode and the REST object over it, for the
  /// whole run.
  struct Rest
  {
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    std::unique_ptr<Callory::Callory> callory;

    static Rest& instance()
    {
      static Rest rest;
      return rest;
    }

    Rest()
    {
      CalloryBench::prepareProcess();
      server = Tandel::TandelServer::create(TandelBench::fileModeSettings(folder), {});
      if (server && server->start())
        callory = std::make_unique<Callory::Callory>(*server, QString(), Callory::ModelFactories{});
    }

    auto& d() { return Callory::CalloryTestAccess::d(*callory); }

    /// `count` canvas models of distinct tokens (token i, address "10.0.0.1",
    /// canvas i), each with subscriber i + 1 when `subscribed`, and a digest
    /// per subscriber.
    std::vector<std::shared_ptr<Callory::DocumentModel>> fill(int count, bool subscribed)
    {
      auto& d = this->d();
      d.widgetTreeModels.clear();
      d.sentDigests.clear();
      std::vector<std::shared_ptr<Callory::DocumentModel>> models;
      models.reserve(size_t(count));
      const auto now = d.steadyNow();
      for (int i = 0; i < count; ++i)
      {
        auto model = std::make_shared<BenchModel>(i, subscribed ? i + 1 : 0);
        Tandel::TokenHash token;
        token.setHash(QStringLiteral("token-%1").arg(i, 8, 10, QLatin1Char('0')));
        d.widgetTreeModels.insert({token, QByteArray("10.0.0.1"), now, model});
        if (subscribed)
          d.sentDigests.emplace(i + 1, QByteArray(32, 'x'));
        models.push_back(std::move(model));
      }
      return models;
    }
  };

  bool ready(benchmark::State& state)
  {
    if (Rest::instance().callory)
      return true;
    state.SkipWithError("the engine server did not start");
    return false;
  }

  /// The periodic collection when every model has a subscriber: nothing is
  /// dropped, every digest is kept.
  void BM_CollectionAllInUse(benchmark::State& state)
  {
    if (!ready(state))
      return;
    Rest& rest = Rest::instance();
    const auto models = rest.fill(int(state.range(0)), true);
    for (auto _ : state)
      Callory::CalloryTestAccess::unsubscribeUnusedDocuments(*rest.callory, std::chrono::seconds(30));
    if (rest.d().widgetTreeModels.size() != models.size() || rest.d().sentDigests.size() != models.size())
      state.SkipWithError("the sweep dropped a model in use");
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  }
  BENCHMARK(BM_CollectionAllInUse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

  /// The floor: the same checks over a plain vector of the same models.
  void BM_VisitVectorFloor(benchmark::State& state)
  {
    if (!ready(state))
      return;
    const auto models = Rest::instance().fill(int(state.range(0)), true);
    for (auto _ : state)
    {
      int keep = 0;
      for (const auto& model : models)
        keep +=
          model->hasSubscribers() || model->hasUploadingAssets() || !model->isGcAllowed() || model->hasBeenArchived();
      benchmark::DoNotOptimize(keep);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  }
  BENCHMARK(BM_VisitVectorFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

  /// runGC over idle models: every entry dropped (the refill is not timed).
  void BM_CollectionDropsAll(benchmark::State& state)
  {
    if (!ready(state))
      return;
    Rest& rest = Rest::instance();
    for (auto _ : state)
    {
      state.PauseTiming();
      auto models = rest.fill(int(state.range(0)), false);
      models.clear();
      state.ResumeTiming();
      rest.callory->runGC();
    }
    if (!rest.d().widgetTreeModels.empty())
      state.SkipWithError("an idle model was kept");
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  }
  BENCHMARK(BM_CollectionDropsAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

  /// A revoked token among many: reached through the by-token view. The
  /// model's subscriber is put back untimed after each run.
  void BM_TokenRevocationAmongMany(benchmark::State& state)
  {
    if (!ready(state))
      return;
    Rest& rest = Rest::instance();
    auto& d = rest.d();
    d.answers = {};
    d.answers.receiveStatus = [](int32_t, int32_t, const char*) {};
    const int count = int(state.range(0));
    const auto models = rest.fill(count, true);
    Tandel::TokenHash revoked;
    revoked.setHash(QStringLiteral("token-%1").arg(count / 2, 8, 10, QLatin1Char('0')));
    auto* target = static_cast<BenchModel*>(models[size_t(count / 2)].get());
    for (auto _ : state)
    {
      Callory::CalloryTestAccess::onAuthTokenRevoked(*rest.callory, revoked);
      state.PauseTiming();
      target->setSubscriber(count / 2 + 1);
      d.closedSubscriptions.clear();
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_TokenRevocationAmongMany)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
} // namespace
