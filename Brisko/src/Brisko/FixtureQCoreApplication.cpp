#include <Brisko/FixtureQCoreApplication.hpp>

#include <Brisko/CatchExceptionsApplication.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPServerSocket.hpp>

#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <vector>

namespace
{
  int s_argc = 1;
  char s_argument[] = "dummy";
  char* s_argv[] = {s_argument, nullptr};

  QString loopbackUrl(const char* scheme)
  {
    return QStringLiteral("%1://127.0.0.1:%2")
      .arg(QLatin1String(scheme))
      .arg(Torvik::TCPServerSocket::randomOpenTCPPort());
  }
}

namespace Brisko::TransportTestUtils
{
  class FixtureQCoreApplication::D
  {
  public:
    /// Null when the process had an application already.
    std::unique_ptr<CatchExceptionsApplication> application;
    int rounds = 0;
    std::unique_ptr<QTimer> timer;
    bool quitting = false;
    bool quitDone = false;
    int postQuitTicks = 0;
    std::vector<std::function<void()>> callbacks;
  };

  FixtureQCoreApplication::FixtureQCoreApplication() : d(std::make_unique<D>())
  {
    qputenv("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
    // Qt supports one application object per process.
    if (!QCoreApplication::instance())
      d->application = std::make_unique<CatchExceptionsApplication>(s_argc, s_argv);
    d->timer = std::make_unique<QTimer>();
    QObject::connect(d->timer.get(), &QTimer::timeout, [this]() { runTick(); });
    d->timer->start(10);
  }

  FixtureQCoreApplication::~FixtureQCoreApplication()
  {
    d->timer.reset();
    d->application.reset();
  }

  int FixtureQCoreApplication::exec() { return QCoreApplication::exec(); }

  void FixtureQCoreApplication::addTickCallback(std::function<void()> callback)
  {
    d->callbacks.push_back(std::move(callback));
  }

  void FixtureQCoreApplication::runTick()
  {
    if (d->quitting)
    {
      if (!d->quitDone)
      {
        Torvik::Trace::info("FixtureQCoreApplication::runQuit # Stopping test after %d rounds", d->rounds);
        quit();
        d->quitDone = true;
      }
      if (--d->postQuitTicks <= 0)
        QCoreApplication::quit();
      return;
    }
    tick();
    for (const std::function<void()>& callback : d->callbacks)
      callback();
    ++d->rounds;
  }

  void FixtureQCoreApplication::runQuit()
  {
    Torvik::Trace::info("FixtureQCoreApplication::runQuit # Stopping test after %d rounds", d->rounds);
    d->quitting = true;
    quit();
    d->quitDone = true;
  }

  bool FixtureQCoreApplication::isQuitting() const { return d->quitting; }

  int FixtureQCoreApplication::rounds() const { return d->rounds; }

  void FixtureQCoreApplication::setPostQuitTicks(int ticks) { d->postQuitTicks = ticks; }

  void FixtureQCoreApplication::tick() {}

  void FixtureQCoreApplication::quit() {}

  QString FixtureQCoreApplication::tcpUrl()
  {
    static const QString url = loopbackUrl("tcp");
    return url;
  }

  QString FixtureQCoreApplication::wsUrl()
  {
    static const QString url = loopbackUrl("ws");
    return url;
  }

  QString FixtureQCoreApplication::wssUrl()
  {
    static const QString url = loopbackUrl("wss");
    return url;
  }

  QString FixtureQCoreApplication::delayedTcpUrl()
  {
    QUrl url(tcpUrl());
    url.setScheme(QStringLiteral("delayedtcp"));
    return url.toString();
  }

  bool FixtureQCoreApplication::isRunningInsideValgrind() { return false; }
}
