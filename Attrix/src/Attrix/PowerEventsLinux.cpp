// Suspend and resume from logind: its PrepareForSleep(bool) signal on the
// system bus says true before a suspend and false after the resume.

#include <Attrix/PowerEvents.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>

#include <mutex>

namespace Attrix
{
  namespace
  {
    struct PowerState
    {
      Event<PowerEvent> event;
      std::mutex mutex;
      bool attempted = false;
      /// The receiver of the bus signal, kept for the life of the process.
      QObject* source = nullptr;
    };

    PowerState& powerState()
    {
      static PowerState state;
      return state;
    }

    /// Receives the bus signal on the application's thread.
    class PowerSource : public QObject
    {
      Q_OBJECT

    public slots:
      void prepareForSleep(bool suspending)
      {
        Event<PowerEvent>& event = powerState().event;
        if (suspending)
        {
          event.raise(PrepareSuspend);
          event.raise(Suspend);
        }
        else
        {
          event.raise(Resume);
        }
      }
    };

    void registrationFailed(const QString& why)
    {
      Torvik::Trace::error("RegisterSuspendResumeNotification failed: %s", why.toUtf8().constData());
    }

    void registerWithSystem(PowerState& state)
    {
      QCoreApplication* app = QCoreApplication::instance();
      if (!app)
      {
        registrationFailed(QStringLiteral("no Qt application runs an event loop for system bus signals"));
        return;
      }
      QDBusConnection bus = QDBusConnection::systemBus();
      if (!bus.isConnected())
      {
        registrationFailed(QStringLiteral("no system bus: ") + bus.lastError().message());
        return;
      }
      // Lives for the process, on the application's thread.
      auto* source = new PowerSource;
      state.source = source;
      source->moveToThread(app->thread());
      if (!bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), source,
                       SLOT(prepareForSleep(bool))))
      {
        registrationFailed(bus.lastError().message());
      }
    }
  }

  Event<PowerEvent>& onPowerChange()
  {
    PowerState& state = powerState();
    std::lock_guard lock(state.mutex);
    if (!state.attempted)
    {
      state.attempted = true;
      registerWithSystem(state);
    }
    return state.event;
  }
}

#include "PowerEventsLinux.moc"
