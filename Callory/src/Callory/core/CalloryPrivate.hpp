// Callory/core/CalloryPrivate.hpp - the members of the REST implementation
// object (Callory::D), shared by the core's sources: the per-caller engine
// connections, the front-end thread, the timers, the model registries, the
// guest models, the digests of the last answers and the subscriptions the
// core ended itself. Main thread only, except where a member says otherwise.
#pragma once

#include <Callory/core/AnonymousLimit.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/DurableAnswers.hpp>
#include <Callory/core/FrontendThread.hpp>
#include <Callory/core/ModelFactories.hpp>
#include <Callory/core/ModelRegistry.hpp>
#include <Callory/core/RestapiConnectionManager.hpp>

#include <Torvik/log/TraceFilter.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace Callory
{
  /// Where answers go: the front end's exported functions, or a test's
  /// recorder. Set before the front end starts; called on the main thread,
  /// and by the server information on the front end's calling threads.
  struct AnswerSink
  {
    void (*receiveData)(int32_t requestId, const char* data) = &HttpFrontendReceiveData;
    void (*receiveStatus)(int32_t requestId, int32_t code, const char* message) = &HttpFrontendReceiveStatus;
  };

  class Callory::D
  {
  public:
    D(Tandel::TandelServer& server, const QString& settings, ModelFactories factories);

    /// The end of the REST object's work, in order: the timers, the
    /// in-process connections closed (their waiting commits failed and the
    /// continuations run while the models exist), then the models. The
    /// members go after it, the connection manager last but one.
    void endWork();
    /// The registries of models (the guest models apart).
    [[nodiscard]] std::array<DocumentRegistry*, 7> documentRegistries();
    [[nodiscard]] std::array<ListRegistry*, 4> listRegistries();
    /// The models whose continuations are still waited for (hold count above 0).
    [[nodiscard]] int heldModelCount();
    /// Runs this thread's events until no model is held, for at most
    /// `HeldModelWait`.
    void waitForHeldModels();

    /// Request ids whose subscriptions the core ended itself (model swept,
    /// token or user revoked) and that the front end has not reported gone.
    std::set<int> closedSubscriptions;
    Tandel::TandelServer& server;
    RestapiConnectionManager connections;
    const QString frontendSettings;
    FrontendThread frontendThread;
    QObject* frontendWorker = nullptr;
    /// Set by `stop`, cleared by `start`; read by the start job on the
    /// front-end thread, which skips the start once a stop came first.
    std::atomic<bool> stopRequested{false};
    /// Where the front end of the last `start` is: waiting for its listening
    /// socket, listening, or ended (failed or stopped). Guarded by
    /// `frontendStateMutex`; set on the front-end thread, waited for by
    /// `waitUntilListening`.
    enum class FrontendState
    {
      Starting,
      Listening,
      Ended
    };
    std::mutex frontendStateMutex;
    std::condition_variable frontendStateChanged;
    FrontendState frontendState = FrontendState::Ended;
    void setFrontendState(FrontendState state);
    /// The front end's port once it listens (set on the front-end thread).
    std::atomic<uint16_t> listeningPort{0};
    /// See Callory::setListenPortRetry; read by the start job.
    std::function<int()> nextListenPort;
    /// While a start that may be retried runs on the front-end thread until
    /// the front end listens: its failures are a try's (front-end thread).
    std::optional<Torvik::Trace::TryScope> startTry;
    QTimer updateTimer;
    QTimer gcTimer;

    ListRegistry canvasListModels;
    ListRegistry clientListModels;
    DocumentRegistry widgetTreeModels;
    DocumentRegistry clientStateModels;
    DocumentRegistry serverIndexModels;
    DocumentRegistry groupMembersModels;
    DocumentRegistry apiTokensModels;
    ListRegistry usersListModels;
    ListRegistry groupsListModels;
    DocumentRegistry auditLogModels;
    DocumentRegistry serverConfigModels;

    std::shared_ptr<DocumentModel> guestServerConfigModel;
    std::shared_ptr<DocumentListModel> guestUsersModel;
    /// Its weak copies own the engine listeners: once it is gone, a late
    /// notification is dropped.
    std::shared_ptr<int> listenerToken = std::make_shared<int>(0);
    /// The 32-byte digest of the JSON text last sent to each request id.
    std::map<int, QByteArray> sentDigests;

    /// Unsubscribes of ids no model held (a client gone before its
    /// subscription existed), remembered for a while so that the subscribe
    /// path that comes later skips the id: id -> when it was reported.
    std::map<int, SteadyTime> goneBeforeSubscribed;

    ModelFactories factories;
    AnswerSink answers;
    /// The rate of the routes that need no token; made with the object.
    std::unique_ptr<AnonymousLimit> anonymousLimit;
    /// The successful answers of writes, held until their changes are
    /// stored; they leave through `answers`.
    DurableAnswers durable;
    /// The steady clock of the registries and sweeps; tests may set it.
    std::function<SteadyTime()> steadyNow = [] { return std::chrono::steady_clock::now(); };

    /// The server-information answer as last sent, with the version and the
    /// id it shows: sent again as it is while both are the same, made anew
    /// when either differs. Read and written by the front end's calling
    /// threads, under its own mutex.
    struct ServerInfoText
    {
      std::mutex mutex;
      QString version;
      QString serverId;
      QByteArray text;
    } serverInfo;
  };
} // namespace Callory
