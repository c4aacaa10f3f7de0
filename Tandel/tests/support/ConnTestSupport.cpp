#include "support/ConnTestSupport.hpp"

#include <Tandel/accounts/UserManager.hpp>

#include <Torvik/time/Sleep.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QUrl>

namespace ConnTest
{
  RunningServer::RunningServer(Storage storage, const std::function<void(Tandel::Settings&)>& adjust)
    : m_fixture(std::make_unique<TandelTest::ServerFixture>(
        storage == Storage::File ? TandelTest::ServerStorage::Files : TandelTest::ServerStorage::Postgres))
  {
    if (adjust)
      adjust(m_fixture->settings);
    m_ok = m_fixture->start() && m_fixture->port() != 0 && m_fixture->server->userManager();
  }

  RunningServer::~RunningServer() = default;

  uint16_t RunningServer::port() const { return m_fixture->port(); }

  std::shared_ptr<Tandel::TandelServer> RunningServer::server() const { return m_fixture->server; }

  Unstarted unstartedListeningServer()
  {
    Unstarted out;
    out.server = Tandel::TandelServer::create(Tandel::Settings(), {});
    if (!out.server->openTcpServer(QUrl(QStringLiteral("tcp://127.0.0.1:0"))))
      return {};
    out.port = out.server->listeningPort();
    return out;
  }

  void pumpFor(int ms)
  {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
    {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      Torvik::Sleep::sleepMs(1);
    }
  }
} // namespace ConnTest
