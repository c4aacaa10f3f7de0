// Glimra/memory/MemoryManager.cpp - the memory check, the profile choice and the
// process-wide instance.
#include <Glimra/memory/MemoryManager.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/WeakSingleton.hpp>

#include <QtCore/QMetaEnum>
#include <QtCore/QObject>
#include <QtGui/QGuiApplication>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>

namespace Glimra
{
  namespace
  {
    constinit Torvik::WeakSingleton<MemoryManager> s_instance;

    constexpr float CheckTaskPriority = 1003.0f;
  }

  // Holds the manager's state, and is a QObject so that it can receive the application's state
  // signal. The profile, the application state and the results are atomic because callers and the
  // background check use them without a lock; m_settings goes through m_mutex instead.
  class MemoryManager::D : public QObject
  {
    Q_OBJECT

  public:
    explicit D(MemoryManager& owner) : m_owner(owner) {}

    MemoryManager& m_owner;
    // Doubles as the index into m_settings, so it must stay within 0 to 2.
    std::atomic<int32_t> m_profile{PROFILE_NORMAL};
    // Guards m_settings.
    mutable Torvik::Mutex m_mutex;
    std::array<ProfileSettings, 3> m_settings;
    std::atomic<int32_t> m_applicationState{Qt::ApplicationActive};
    std::atomic<bool> m_minimized{false};
    std::atomic<uint64_t> m_overallocated{0};
    std::shared_ptr<Torvik::BGThread> m_bgThread;
    std::shared_ptr<Torvik::FunctionTask> m_checkTask;
    // Shared with the check task's function: the task can outlive the
    // manager (a scheduler that is shutting down no longer hands it back), so
    // the function reaches the manager only through this, under its lock.
    struct Link
    {
      // Held for the whole of a check, so the manager's destructor cannot pass its own lock while
      // a check still uses the manager.
      std::mutex mutex;
      // Null once the manager's destructor has run; a later run of the check task then finishes
      // itself.
      D* d = nullptr;
    };
    std::shared_ptr<Link> m_link = std::make_shared<Link>();
    // Set by a request for a check at once; a request that arrives while a
    // check runs would otherwise be overwritten by that run's rescheduling.
    std::atomic<bool> m_checkRequested{false};

    void chooseProfile();
    void checkNow();
    void check(Torvik::Task& task);

  public slots:
    void applicationStateChanged(Qt::ApplicationState state);
  };

  void MemoryManager::D::chooseProfile()
  {
    const int state = m_applicationState.load();
    Profile profile = PROFILE_NORMAL;
    // Minimised is tested first and wins over the application state: a minimised window gives the
    // hidden profile even while the application is active.
    if (m_minimized.load() || state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
      profile = PROFILE_HIDDEN;
    else if (state == Qt::ApplicationInactive)
      profile = PROFILE_INACTIVE;
    const Profile old = Profile(m_profile.load());
    if (profile == old)
      return;
    Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "MemoryManager # Changing profile from %s to %s",
                         profileName(old), profileName(profile));
    // Stored before the check is requested, because check picks its settings by m_profile.
    m_profile.store(profile);
    checkNow();
  }

  void MemoryManager::D::checkNow()
  {
    if (!m_checkTask)
      return;
    // Set before the task is rescheduled, so that a check in progress finds the flag after it has
    // put the task off by a full interval.
    m_checkRequested.store(true);
    m_checkTask->scheduleFromNowSecs(0);
    m_bgThread->reschedule(m_checkTask);
  }

  void MemoryManager::D::check(Torvik::Task& task)
  {
    // Cleared before the memory and the settings are read: a request arriving after this line may
    // stand for newer settings, and it has to lead to another run.
    m_checkRequested.store(false);
    const Torvik::PlatformUtils::MemInfo memory = Torvik::PlatformUtils::memInfo();
    ProfileSettings settings;
    {
      Torvik::Guard guard(m_mutex);
      settings = m_settings[size_t(m_profile.load())];
    }
    const uint64_t over = overallocation(memory, settings);
    // Stored before the event is sent, so that a receiver asking for overallocatedBytes gets the
    // number of this check.
    m_overallocated.store(over);
    if (over != 0)
      m_owner.eventSend("out-of-memory");
    task.scheduleFromNowSecs(settings.checkIntervalSecs);
    // Looked at after scheduling: a request that came before this load has
    // set the flag, one after it schedules the task itself.
    if (m_checkRequested.load())
      task.scheduleFromNowSecs(0.0);
  }

  void MemoryManager::D::applicationStateChanged(Qt::ApplicationState state)
  {
    // valueToKey returns null for a number outside the enum, which setApplicationStateForTesting
    // can pass in.
    const char* key = QMetaEnum::fromType<Qt::ApplicationState>().valueToKey(state);
    Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG,
                         "MemoryManager::D::applicationStateChanged # Application state changed to %s", key ? key : "");
    m_applicationState.store(state);
    chooseProfile();
  }

  MemoryManager::MemoryManager() : m_d(std::make_unique<D>(*this))
  {
    m_d->m_bgThread = Torvik::BGThread::instance();
    m_d->m_link->d = m_d.get();
    m_d->m_checkTask = std::make_shared<Torvik::FunctionTask>([link = m_d->m_link](Torvik::Task& task) {
      std::lock_guard<std::mutex> guard(link->mutex);
      if (!link->d)
      {
        task.setFinished();
        return;
      }
      link->d->check(task);
    });
    m_d->m_checkTask->setPriority(CheckTaskPriority);

    eventAddOut("out-of-memory");
    // The hidden profile counts as over-allocated from 10% usage on. The other two keep the
    // defaults: 85%, 1024 MiB free and one check a second.
    m_d->m_settings[PROFILE_HIDDEN] = ProfileSettings{0.1f, 1024, 1.0};

    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    {
      QObject::connect(app, &QGuiApplication::applicationStateChanged, m_d.get(), &D::applicationStateChanged);
      m_d->m_applicationState.store(QGuiApplication::applicationState());
    }
    else
    {
      // A process without a GUI application (the server) runs hidden.
      m_d->m_applicationState.store(Qt::ApplicationHidden);
    }
    m_d->chooseProfile();
    m_d->m_bgThread->addTask(m_d->m_checkTask);
  }

  MemoryManager::~MemoryManager()
  {
    // The task is removed before the link's mutex is taken. A running check holds that mutex and
    // this call waits for the check, so the opposite order would deadlock.
    m_d->m_bgThread->removeTask(m_d->m_checkTask, true, true);
    // Waits for a check still running on a scheduler that let go of the task.
    std::lock_guard<std::mutex> guard(m_d->m_link->mutex);
    m_d->m_link->d = nullptr;
  }

  std::shared_ptr<MemoryManager> MemoryManager::instance()
  {
    // The constructor is private, which rules out make_shared; the lambda may call it because it
    // stands inside a member function.
    return s_instance.instance([] { return std::shared_ptr<MemoryManager>(new MemoryManager); });
  }

  std::weak_ptr<MemoryManager> MemoryManager::weakInstance() { return s_instance.weakInstance(); }

  MemoryManager::Profile MemoryManager::currentProfile() const { return Profile(m_d->m_profile.load()); }

  MemoryManager::ProfileSettings MemoryManager::profileSettings(Profile profile) const
  {
    Torvik::Guard guard(m_d->m_mutex);
    return m_d->m_settings[size_t(profile)];
  }

  MemoryManager::ProfileSettings MemoryManager::currentProfileSettings() const
  {
    return profileSettings(currentProfile());
  }

  void MemoryManager::setProfileSettings(Profile profile, const ProfileSettings& settings)
  {
    {
      Torvik::Guard guard(m_d->m_mutex);
      m_d->m_settings[size_t(profile)] = settings;
    }
    // Settings of another profile need no check yet, since chooseProfile requests one when that
    // profile becomes current. The settings lock is already released here, so the check can take
    // it.
    if (profile == currentProfile())
      m_d->checkNow();
  }

  bool MemoryManager::isMinimized() const { return m_d->m_minimized.load(); }

  void MemoryManager::setMinimized(bool minimized)
  {
    // exchange returns the old value, so repeating the same value neither chooses a profile nor
    // triggers a check.
    if (m_d->m_minimized.exchange(minimized) == minimized)
      return;
    m_d->chooseProfile();
  }

  void MemoryManager::setApplicationStateForTesting(int state)
  {
    m_d->applicationStateChanged(Qt::ApplicationState(state));
  }

  uint64_t MemoryManager::overallocatedBytes() const { return m_d->m_overallocated.load(); }

  // Works in KiB and returns bytes. With 16,000,000 KiB in total, 500,000 available and the
  // default settings, the free-memory rule misses 1,048,576 - 500,000 = 548,576 KiB. Usage is
  // 0.96875, which is 0.11875 above the limit, or about 1,900,000 KiB. The second is larger, so
  // about 1.95 billion bytes are returned.
  uint64_t MemoryManager::overallocation(const Torvik::PlatformUtils::MemInfo& memory, const ProfileSettings& settings)
  {
    const uint64_t total = memory.totalPhysicalKb;
    const uint64_t available = memory.availablePhysicalKb;
    const uint64_t minimumKb = settings.minFreeMiB * 1024;
    uint64_t over = available < minimumKb ? (minimumKb - available) * 1024 : 0;
    if (total != 0)
    {
      const float used = float(1.0 - double(available) / double(total));
      if (used > settings.maxUsageRatio)
      {
        const float candidateKb = (used - settings.maxUsageRatio) * float(total);
        over = std::max(over, uint64_t(candidateKb) * 1024);
      }
    }
    else if (settings.maxUsageRatio < 1.0f)
    {
      // Without a total no ratio can be formed, so the largest value asks for everything. A limit
      // of 1 or more leaves the result of the free-memory rule.
      over = std::numeric_limits<uint64_t>::max();
    }
    return over;
  }

  const char* MemoryManager::profileName(Profile profile)
  {
    switch (profile)
    {
    case PROFILE_NORMAL:
      return "normal";
    case PROFILE_INACTIVE:
      return "inactive";
    case PROFILE_HIDDEN:
      return "hidden";
    }
    return "unknown";
  }
}

#include "MemoryManager.moc"
