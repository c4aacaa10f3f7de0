#include <Wendrel/ServerBase.hpp>

#include <Wendrel/ConnectionThread.hpp>
#include <Wendrel/SessionSettings.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

namespace Wendrel
{
  class ServerBase::D
  {
  public:
    Torvik::Mutex waitMutex;
    Torvik::Condition waitCondition;
    mutable std::mutex addressMutex;
    QString host;
    int port = 0;
    std::atomic<bool> running{false};
    mutable Torvik::Mutex instancesMutex;
    QList<std::shared_ptr<ConnectionThread>> instanceList;
    // Instances that have a reap task, so that an instance is reaped once
    // whether its "disconnected" or the end of its thread is seen first.
    std::set<const ConnectionThread*> reaping;
    std::mutex firewallMutex;
    bool autoFirewall = false;
    QString firewallRuleName;
    QList<std::shared_ptr<Torvik::FunctionTask>> reapTasks;
  };

  ServerBase::ServerBase() : Torvik::Thread(QStringLiteral("WendrelServerBase")), m_d(std::make_unique<D>()) {}

  ServerBase::~ServerBase()
  {
    m_d->running = false;
    m_d->waitCondition.wakeAll(m_d->waitMutex);
    Torvik::TCPServerSocket::close();
    waitEnd(0);
    closeConnections();
    finishReaping();
  }

  void ServerBase::finishReaping()
  {
    QList<std::shared_ptr<Torvik::FunctionTask>> tasks;
    {
      Torvik::Guard guard(m_d->instancesMutex);
      tasks.swap(m_d->reapTasks);
    }
    for (auto& task : tasks)
      task->runNow(true);
  }

  void ServerBase::run(const QString& host, int port)
  {
    if (isRunning())
      return;
    {
      std::lock_guard lock(m_d->addressMutex);
      m_d->host = host;
      m_d->port = port;
    }
    m_d->running = true;
    Torvik::Thread::run();
  }

  void ServerBase::stop(bool stopConnections)
  {
    m_d->running = false;
    m_d->waitCondition.wakeAll(m_d->waitMutex);
    Torvik::TCPServerSocket::close();
    if (!stopConnections)
      return;
    Torvik::Guard guard(m_d->instancesMutex);
    for (auto& instance : m_d->instanceList)
      instance->stop();
  }

  void ServerBase::setAutoFirewallRules(bool enable, const QString& ruleName)
  {
    std::lock_guard lock(m_d->firewallMutex);
    m_d->autoFirewall = enable;
    m_d->firewallRuleName = ruleName;
  }

  QString ServerBase::host() const
  {
    std::lock_guard lock(m_d->addressMutex);
    return m_d->host;
  }

  int ServerBase::port() const
  {
    std::lock_guard lock(m_d->addressMutex);
    return m_d->port;
  }

  QList<std::shared_ptr<ConnectionThread>> ServerBase::instances() const
  {
    Torvik::Guard guard(m_d->instancesMutex);
    return m_d->instanceList;
  }

  void ServerBase::removedInstance(std::shared_ptr<ConnectionThread>) {}
  void ServerBase::connected(std::shared_ptr<ConnectionThread>) {}
  void ServerBase::disconnected(std::shared_ptr<ConnectionThread>) {}

  void ServerBase::childLoop()
  {
    const QString host = this->host();
    const int port = this->port();
    using Clock = std::chrono::steady_clock;
    while (m_d->running)
    {
      {
        std::lock_guard lock(m_d->firewallMutex);
        if (m_d->autoFirewall)
          Torvik::PlatformUtils::openFirewallPortTCP(port, m_d->firewallRuleName);
      }
      const auto start = Clock::now();
      if (Torvik::TCPServerSocket::open(host.toUtf8().constData(), port, 2) == 0)
      {
        Torvik::Trace::info("Listening %s:%d", host.toUtf8().constData(), port);
        break;
      }
      const auto wait = std::chrono::duration<double>(SessionSettings::serverRetrySeconds());
      Torvik::Guard guard(m_d->waitMutex);
      while (m_d->running)
      {
        const double left = std::chrono::duration<double>(start + wait - Clock::now()).count();
        if (left <= 0)
          break;
        m_d->waitCondition.wait(m_d->waitMutex, uint32_t(left * 1000) + 1);
      }
    }
    while (m_d->running)
    {
      if (isPendingConnection(50000))
      {
        if (Torvik::TCPSocket* socket = accept())
        {
          if (std::shared_ptr<ConnectionThread> instance = createInstance(socket))
          {
            std::weak_ptr<ConnectionThread> weak = instance;
            instance->eventAddListener(
              "connected",
              [this, weak] {
                if (auto strong = weak.lock())
                  connected(strong);
              },
              Attrix::Node::DIRECT);
            instance->eventAddListener(
              "disconnected",
              [this, weak] {
                auto strong = weak.lock();
                if (strong)
                  disconnected(strong);
                removeInstance(strong);
              },
              Attrix::Node::DIRECT);
            Torvik::Guard guard(m_d->instancesMutex);
            instance->run();
            m_d->instanceList.append(instance);
          }
        }
      }
      // Instances whose threads ended without "disconnected" (a failed
      // handshake) are reaped too, so that none keeps its thread object and
      // socket until shutdown.
      QList<std::shared_ptr<ConnectionThread>> ended;
      {
        Torvik::Guard guard(m_d->instancesMutex);
        for (auto& instance : m_d->instanceList)
          if (!instance->isRunning() && !m_d->reaping.count(instance.get()))
            ended.append(instance);
      }
      for (auto& instance : ended)
        removeInstance(instance);
    }
  }

  void ServerBase::removeInstance(std::shared_ptr<ConnectionThread> instance)
  {
    if (!instance)
      return;
    Torvik::Guard guard(m_d->instancesMutex);
    if (!m_d->reaping.insert(instance.get()).second)
      return;
    auto task = std::make_shared<Torvik::FunctionTask>([this, instance](Torvik::Task& self) mutable {
      if (!instance)
      {
        self.setFinished();
        return;
      }
      instance->waitEnd(0);
      {
        Torvik::Guard lock(m_d->instancesMutex);
        const int at = m_d->instanceList.indexOf(instance);
        if (at >= 0)
        {
          m_d->instanceList[at] = m_d->instanceList.last();
          m_d->instanceList.removeLast();
        }
        m_d->reaping.erase(instance.get());
      }
      removedInstance(instance);
      // The last use of the server: off the list that its destructor runs
      // and waits for. Until the task is done, a destructor that has taken
      // the list already waits for this run to end (`finishReaping`), so
      // the task is done only after it has let go of the server.
      {
        Torvik::Guard lock(m_d->instancesMutex);
        for (int i = 0; i < m_d->reapTasks.size(); ++i)
          if (m_d->reapTasks[i].get() == &self)
          {
            m_d->reapTasks.removeAt(i);
            break;
          }
      }
      self.setFinished();
      std::shared_ptr<ConnectionThread> last = std::move(instance);
      Attrix::Node::invokeAfterUpdate([last]() mutable { last.reset(); });
    });
    m_d->reapTasks.append(task);
    Torvik::BGThread::instance()->addTask(task);
  }

  void ServerBase::closeConnections()
  {
    if (m_d->running)
      return;
    QList<std::shared_ptr<ConnectionThread>> all;
    {
      Torvik::Guard guard(m_d->instancesMutex);
      all.swap(m_d->instanceList);
    }
    for (auto& instance : all)
      instance->stop();
    for (auto& instance : all)
      instance->waitEnd(0);
  }
}
