// Callory/core/Callory.cpp - the REST implementation object: construction,
// the front-end thread, the timers and the account-service listeners.
#include <Callory/core/CalloryPrivate.hpp>

#include <Callory/core/EntryPoints.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Executor.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMetaObject>
#include <QtCore/QTimer>

#include <array>
#include <chrono>

namespace Callory
{
  namespace
  {
    constexpr std::chrono::milliseconds UpdatePeriod(10);
    constexpr std::chrono::milliseconds CollectionPeriod(5000);
    /// How often `stop` repeats its stop request while the front-end thread
    /// has not ended (see `stop`).
    constexpr unsigned long StopRepeatMs = 20;
    /// How many other ports a start tries when its port was taken.
    constexpr int MaxListenRetries = 5;
    /// How long the end of the object waits for the work its models hold
    /// for (a copy's archive being written), and the tick of that wait.
    constexpr std::chrono::seconds HeldModelWait{10};
    constexpr int HeldModelTickMs = 20;

    /// The front end's settings text with another "Port".
    QByteArray withPort(const QByteArray& settings, int port)
    {
      QJsonObject object = QJsonDocument::fromJson(settings).object();
      object.insert(QStringLiteral("Port"), port);
      return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
  } // namespace

  Callory::D::D(Tandel::TandelServer& server, const QString& settings, ModelFactories factories)
    : server(server),
      connections(server),
      frontendSettings(settings),
      factories(std::move(factories)),
      durable(server, [this](int32_t requestId, bool data, int32_t code, const char* text) {
        if (data)
          answers.receiveData(requestId, text);
        else
          answers.receiveStatus(requestId, code, text);
      })
  {
  }

  Callory::Callory(Tandel::TandelServer& server, const QString& frontendSettings, ModelFactories factories)
    : m_d(std::make_unique<D>(server, frontendSettings, std::move(factories)))
  {
    connect(&m_d->updateTimer, &QTimer::timeout, this, &Callory::update);
    m_d->updateTimer.start(UpdatePeriod);
    // Connected in this order, so each tick sweeps before it renews.
    connect(&m_d->gcTimer, &QTimer::timeout, this, qOverload<>(&Callory::unsubscribeUnusedDocuments));
    connect(&m_d->gcTimer, &QTimer::timeout, this, &Callory::renewActiveSubscribersTokens);
    m_d->gcTimer.start(CollectionPeriod);
    m_d->anonymousLimit = std::make_unique<AnonymousLimit>(this);
    // The engine's settings make the server id on its first use. Making it
    // here, on the main thread before the front end starts, leaves the
    // server-information requests (front-end threads, several at a time)
    // only reading it.
    (void)server.serverId();

    // Each listener is owned by a weak copy of `listenerToken` and runs on the
    // main thread: once this object (and the token with it) is gone, a late
    // notification is dropped before it reaches `this`.
    Async::Executor* executor = mainThreadExecutor();
    const std::weak_ptr<void> owner = m_d->listenerToken;
    server.authHandler()->onTokenRemoved.addListener(
      owner, executor, [this](Tandel::TokenHash hash, Tandel::TokenFlags, int32_t) { onAuthTokenRevoked(hash); });
    server.userManager()->onUserUpdated.addListener(owner, executor, [this](Tandel::User user, bool forcedReset) {
      if (!forcedReset)
      {
        onUserUpdated(user);
        return;
      }
      // A forced password reset ends the user's users-list streams as well,
      // which the user revocation leaves alone.
      revokeUsersListSubscriptions(user.id);
      onUserRevoked(user.id);
    });
    server.userManager()->onUserDeleted.addListener(owner, executor, [this](int userId) { onUserRevoked(userId); });
  }

  AnonymousLimit& Callory::anonymousLimit() const { return *m_d->anonymousLimit; }

  Callory::~Callory()
  {
    // A callback arriving after this point finds no object: it is answered
    // "not running" by the entry points themselves.
    CalloryEntryPoints::clearContext(this);
    m_d->endWork();
  }

  void Callory::D::endWork()
  {
    updateTimer.stop();
    gcTimer.stop();
    // Late notifications of the account service and the answers of failed
    // entry points that wait on the main thread find the object gone from
    // here on, and are dropped.
    listenerToken.reset();
    // The continuations of the models (a canvas creation waiting for its
    // commit, a copy, a permission change) hold their model by a plain
    // pointer and a hold count. They run or fail now, while every model and
    // this object exist: closing the in-process connections fails the
    // commits and requests still waiting on them, and what that queued on
    // the main thread runs before the models go. Their answers find the
    // front end stopped and are dropped, or go to a test's recorder.
    connections.closeAll();
    // What the models still wait for on other threads (the archive of a
    // copy, written by the import and export thread) posts its end to this
    // thread: it is waited for while every model exists.
    waitForHeldModels();
    // Then the models, and what their ends queued (their connections'
    // releases), while the client manager still exists.
    guestServerConfigModel.reset();
    guestUsersModel.reset();
    for (DocumentRegistry* registry : documentRegistries())
      registry->clear();
    for (ListRegistry* registry : listRegistries())
      registry->clear();
    connections.drainMainThread();
    // The connections go last, with the members.
  }

  std::array<DocumentRegistry*, 7> Callory::D::documentRegistries()
  {
    return {&widgetTreeModels, &clientStateModels, &serverIndexModels, &groupMembersModels,
            &apiTokensModels,  &auditLogModels,    &serverConfigModels};
  }

  std::array<ListRegistry*, 4> Callory::D::listRegistries()
  {
    return {&canvasListModels, &clientListModels, &usersListModels, &groupsListModels};
  }

  int Callory::D::heldModelCount()
  {
    int held = 0;
    for (const DocumentRegistry* registry : documentRegistries())
      for (const auto& entry : *registry)
        held += entry.model && !entry.model->isGcAllowed() ? 1 : 0;
    for (const ListRegistry* registry : listRegistries())
      for (const auto& entry : *registry)
        held += entry.model && !entry.model->isGcAllowed() ? 1 : 0;
    held += guestServerConfigModel && !guestServerConfigModel->isGcAllowed() ? 1 : 0;
    held += guestUsersModel && !guestUsersModel->isGcAllowed() ? 1 : 0;
    return held;
  }

  void Callory::D::waitForHeldModels()
  {
    int held = heldModelCount();
    if (held == 0)
      return;
    const auto deadline = std::chrono::steady_clock::now() + HeldModelWait;
    // The tick ends each wait for an event, so that the deadline is seen
    // while nothing arrives.
    QTimer tick;
    tick.start(HeldModelTickMs);
    while (held > 0 && std::chrono::steady_clock::now() < deadline)
    {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
      connections.drainMainThread();
      held = heldModelCount();
    }
    if (held > 0)
      Torvik::Trace::trace("Callory", Torvik::Trace::WARNING,
                           "Callory::D::waitForHeldModels # %d models still wait for work after %lld s; they end "
                           "without it",
                           held, static_cast<long long>(HeldModelWait.count()));
  }

  void Callory::runGC() { unsubscribeUnusedDocuments(std::chrono::seconds(0)); }

  Async::Executor* Callory::mainThreadExecutor() const { return m_d->server.mainThreadExecutor().get(); }

  Torvik::TimeStamp Callory::currentServerTime() { return Torvik::TimeStamp::currentTime(); }

  Tandel::TandelServer& Callory::server() const { return m_d->server; }

  void Callory::start()
  {
    if (m_d->frontendThread.isRunning())
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::WARNING, "Callory::start # the front end runs already");
      return;
    }
    m_d->stopRequested.store(false);
    m_d->listeningPort.store(0);
    m_d->setFrontendState(D::FrontendState::Starting);
    auto* worker = new QObject;
    worker->moveToThread(&m_d->frontendThread);
    m_d->frontendWorker = worker;
    // Set before the thread starts, so that the front end's first call on
    // it (its listening report) sees it.
    CalloryEntryPoints::setContext(this);
    m_d->frontendThread.start(QThread::InheritPriority);

    QMetaObject::invokeMethod(
      worker,
      [this, settings = m_d->frontendSettings.toUtf8()] {
        // However the run ends, a wait for the front end to listen ends too.
        struct Ended
        {
          D& d;
          ~Ended() { d.setFrontendState(D::FrontendState::Ended); }
        } ended{*m_d};
        // A stop that came before this job ran leaves the front end unstarted.
        if (m_d->stopRequested.load())
          return;
        Torvik::Trace::trace("Callory", Torvik::Trace::INFO, "Callory::start # starting the http frontend");
        // The front end asks before it formats a line: the debug lines of
        // every request cost nothing while the log drops them.
        SetClientLoggerLevelCheck(&CalloryEntryPoints::logger(), &CalloryEntryPoints::isFrontendLevelLogged);
        QByteArray text = settings;
        int32_t result = 0;
        for (int retry = 0;; ++retry)
        {
          // A start that may be tried again on another port is a try until
          // the front end listens (the listening report ends it).
          const bool mayRetry = bool(m_d->nextListenPort) && retry < MaxListenRetries;
          if (mayRetry)
            m_d->startTry.emplace();
          result = StartHttpFrontend(const_cast<GoClientLoggerIntf*>(&CalloryEntryPoints::logger()),
                                     const_cast<GoCalloryIntf*>(&CalloryEntryPoints::callbacks()), text.constData());
          const bool listened = !m_d->startTry;
          m_d->startTry.reset();
          const std::string tried = CalloryEntryPoints::takeTriedError();
          // Code 3 before the front end listened: its port was taken.
          if (mayRetry && !listened && result == 3 && !m_d->stopRequested.load())
          {
            const int port = m_d->nextListenPort();
            Torvik::Trace::trace("Callory", Torvik::Trace::WARNING,
                                 "Callory::start # the front end could not listen (%s); trying port %d", tried.c_str(),
                                 port);
            text = withPort(text, port);
            continue;
          }
          // The failure of the last try is the run's: said again outside it.
          if (result != 0 && !tried.empty())
            Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Callory::start # %s", tried.c_str());
          break;
        }
        if (result != 0)
        {
          Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Http frontend returned error %d", int(result));
          emit finished();
        }
      },
      Qt::QueuedConnection);
  }

  uint16_t Callory::listeningPort() const { return m_d->listeningPort.load(); }

  void Callory::setListenPortRetry(std::function<int()> nextPort) { m_d->nextListenPort = std::move(nextPort); }

  bool Callory::waitUntilListening(std::chrono::milliseconds timeout) const
  {
    std::unique_lock lock(m_d->frontendStateMutex);
    m_d->frontendStateChanged.wait_for(lock, timeout,
                                       [this] { return m_d->frontendState != D::FrontendState::Starting; });
    return m_d->frontendState == D::FrontendState::Listening;
  }

  void Callory::D::setFrontendState(FrontendState state)
  {
    // Notified under the lock: once the stop has taken the lock after the
    // thread's end, the front-end thread is done with the condition, which
    // may then go with the object.
    std::lock_guard lock(frontendStateMutex);
    frontendState = state;
    frontendStateChanged.notify_all();
  }

  void Callory::stop()
  {
    m_d->stopRequested.store(true);
    StopHttpFrontend();
    if (m_d->frontendWorker)
    {
      // Runs on the worker's thread once the start job has returned; a
      // deferred deletion also runs when the thread's loop ends first.
      m_d->frontendWorker->deleteLater();
      m_d->frontendWorker = nullptr;
    }
    m_d->frontendThread.quit();
    // The start job may be between its check of the stop flag and the moment
    // the front end can take a stop request; a stop made in that gap would be
    // lost and the thread would never end. So the request is repeated until
    // the thread has ended (a request without a running front end does
    // nothing). There is no time limit on the wait. Meanwhile this thread
    // goes on with its events: the front end takes no new request, and the
    // ones it still waits for get their answers, which are made here (the
    // front end's own bound closes what is left after it).
    const bool ownThread = QThread::currentThread() == thread();
    while (!m_d->frontendThread.wait(ownThread ? 2 : StopRepeatMs))
    {
      if (ownThread)
        QCoreApplication::processEvents(QEventLoop::AllEvents, int(StopRepeatMs));
      StopHttpFrontend();
    }
    // The thread's last state change (its run's end) is over, and so is its
    // exit: nothing of it runs any more when this object goes.
    const std::lock_guard settled(m_d->frontendStateMutex);
    m_d->frontendThread.waitForExit();
  }

  void Callory::update() { m_d->connections.update(); }

  void Callory::revokeUsersListSubscriptions(int userId)
  {
    auto& byUser = m_d->usersListModels.get<Registry::ByUser>();
    const auto [begin, end] = byUser.equal_range(userId);
    // The models are held while their subscribers are ended: `unsubscribe`
    // must not see a model vanish under it.
    std::vector<std::shared_ptr<DocumentListModel>> models;
    for (auto it = begin; it != end; ++it)
      if (it->model)
        models.push_back(it->model);
    for (const auto& model : models)
    {
      for (const int requestId : model->subscribers())
      {
        model->unsubscribe(requestId);
        m_d->closedSubscriptions.insert(requestId);
        sendErrorStatus(requestId, ERR_CODE_UNAUTHORIZED, QStringLiteral("Invalid user"));
      }
    }
  }
} // namespace Callory
