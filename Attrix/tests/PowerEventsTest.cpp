// Power notifications from a private message bus that stands in for the
// system bus: a fake login manager announces suspend and resume.

#include <Attrix/PowerEvents.hpp>

#include "TestApp.hpp"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

TEST(PowerEvents, SuspendAndResumeFromTheBus)
{
#if defined(__SANITIZE_THREAD__)
  // Qt's bus thread hands messages over through uninstrumented Qt and libdbus
  // code, which the thread checker reports as races that are not ours.
  GTEST_SKIP() << "not run under ThreadSanitizer";
#endif
  AttrixTest::app();
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (daemon.isEmpty())
    GTEST_SKIP() << "dbus-daemon is not installed";

  QProcess bus;
  bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  ASSERT_TRUE(bus.waitForStarted(20000));
  ASSERT_TRUE(AttrixTest::processEventsUntil([&] { return bus.canReadLine() || bus.waitForReadyRead(100); }));
  const QByteArray address = bus.readLine().trimmed();
  ASSERT_FALSE(address.isEmpty());
  // The system bus of this process is the private one.
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", address.constData(), 1), 0);

  QDBusConnection login = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("fake-login"));
  ASSERT_TRUE(login.isConnected());
  ASSERT_TRUE(login.registerService(QStringLiteral("org.freedesktop.login1")));

  Attrix::Event<Attrix::PowerEvent>& event = Attrix::onPowerChange();
  // A second call registers nothing more and gives the same event.
  EXPECT_EQ(&Attrix::onPowerChange(), &event);

  std::mutex mutex;
  std::vector<Attrix::PowerEvent> seen;
  const uint32_t id = event.addListener([&](Attrix::PowerEvent e) {
    std::lock_guard lock(mutex);
    seen.push_back(e);
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };

  auto announce = [&](bool suspending) {
    QDBusMessage signal =
      QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                 QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    signal << suspending;
    ASSERT_TRUE(login.send(signal));
  };
  announce(true);
  ASSERT_TRUE(AttrixTest::processEventsUntil([&] { return count() >= 2; }));
  announce(false);
  ASSERT_TRUE(AttrixTest::processEventsUntil([&] { return count() >= 3; }));
  event.removeListener(id);

  EXPECT_EQ(seen, (std::vector<Attrix::PowerEvent>{Attrix::PrepareSuspend, Attrix::Suspend, Attrix::Resume}));

  QDBusConnection::disconnectFromBus(QStringLiteral("fake-login"));
  bus.kill();
  bus.waitForFinished(20000);
}
